// The Shadowsocks AEAD stream (aes-128-gcm, aes-256-gcm,
// chacha20-ietf-poly1305): responses sealed by the harness's server side,
// raw bytes, changed bytes and cut responses through SsReceiver, and
// requests from SsSender opened again. Input and properties: ss_harness.h.
#include "ss_harness.h"

TALVI_FUZZ_TARGET(ss_aead) { return talvi::fuzz::ss::run(talvi::proxy::SsFamily::kAead, data, size); }
