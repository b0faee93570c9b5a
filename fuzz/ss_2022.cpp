// The Shadowsocks 2022 stream (2022-blake3-aes-128-gcm, -aes-256-gcm,
// -chacha20-poly1305, the AES ones also with an identity key): responses
// sealed by the harness's server side (header echoing the request salt, and
// headers with another type or salt), raw bytes, changed bytes and cut
// responses through SsReceiver, and requests from SsSender opened again.
// Input and properties: ss_harness.h.
#include "ss_harness.h"

TALVI_FUZZ_TARGET(ss_2022) { return talvi::fuzz::ss::run(talvi::proxy::SsFamily::k2022, data, size); }
