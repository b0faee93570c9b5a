// The Shadowsocks client stream in its AEAD form (SIP004) and the 2022
// edition (SIP022) with multi-user identity headers (SIP023). Pure: the
// sender turns plaintext into bytes to send, the receiver turns received
// bytes into plaintext; no socket is touched here.
//
// AEAD request (client → server):
//   +--------+---------------------------+---------------------------+----
//   | salt   | [len(addr)]+tag | [addr]+tag | [len]+tag | [data]+tag | ...
//   | keylen | 2 + 16          | n + 16     | 2 + 16    | m + 16     |
//   +--------+---------------------------+---------------------------+----
// 2022 request:
//   +--------+------------------+------------------------+---------------------+----
//   | salt   | identity headers | [type 0|time|len]+tag  | [addr|plen|pad]+tag | [len]+tag [data]+tag ...
//   | keylen | 16 each          | 1 + 8 + 2 + 16         | len + 16            |
//   +--------+------------------+------------------------+---------------------+----
// 2022 response: salt, then [type 1|time|request salt|len]+tag, then [data]+tag,
// then [len]+tag [data]+tag ... AEAD responses are chunked like the request.
//
// Every sealed message uses the direction's cipher with a 12-byte
// little-endian counter nonce that advances after each seal or open.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talvi::proxy {

enum class SsFamily { kAead, k2022 };
enum class SsCipher { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

struct SsMethod {
  std::string_view name;  // canonical, as in kSsMethods
  SsFamily family;
  SsCipher cipher;
  size_t key_length;  // also the salt length
};

// The methods in the order the settings page offers them.
inline constexpr std::array<std::string_view, 6> kSsMethods = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "aes-128-gcm",             "aes-256-gcm",             "chacha20-ietf-poly1305"};

// The method a node names (trimmed, any case; "chacha20-poly1305" is the
// IETF one), or "不支持的加密方式「…」。支持：…".
Result<SsMethod> find_ss_method(std::string_view method);

// The keys of one node: for AEAD methods the master key from the password
// (EVP_BytesToKey over MD5); for 2022 methods the user key and, before it,
// the identity keys of "iPSK:…:uPSK", each Base64-decoded and length-checked.
struct SsKeys {
  SsMethod method;
  std::string user_key;                    // the master key for AEAD methods
  std::vector<std::string> identity_keys;  // 2022 only, in chain order
};
Result<SsKeys> ss_keys(std::string_view method, std::string_view password);

// One Base64 digit of either alphabet ("+"/"-" are 62, "/"/"_" are 63), or -1.
int base64_digit(char c);

// `count` bytes from the system's random source, or the project's fallback.
std::string ss_random_bytes(size_t count);

// One direction's AEAD cipher: keyed once, nonce a little-endian counter.
// Not thread-safe; owned by one stream half.
class SsCipherState {
 public:
  // "AES-256 密钥长度错误：…" and the like when `key` has the wrong length.
  static Result<SsCipherState> create(SsCipher cipher, std::string_view key);
  SsCipherState(SsCipherState&&) noexcept;
  SsCipherState& operator=(SsCipherState&&) noexcept;
  ~SsCipherState();

  // Appends plain.size() + 16 bytes to `out`; `plain` must not point into `out`.
  void seal(std::string_view plain, std::string& out);
  // Opens plain + 16-byte tag into `out` (appended); false when the tag fails.
  bool open(std::string_view sealed, std::string& out);
  // Opens in place: `data` holds ciphertext + tag; on success the first
  // data.size() - 16 bytes hold the plaintext.
  bool open_in_place(char* data, size_t size);

 private:
  struct Impl;
  explicit SsCipherState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The sending half: the request header on open, then sealed chunks.
class SsSender {
 public:
  // Makes the salt and appends the whole request header for the target
  // (host as in the SOCKS5 address encoding) to `out`.
  static Result<SsSender> open(const SsKeys& keys, std::string_view host, std::uint16_t port, std::string& out);

  // Appends `data` as chunks of at most 0x3FFF (AEAD) or 0xFFFF (2022) bytes.
  void seal(std::string_view data, std::string& out);
  const std::string& salt() const { return salt_; }

 private:
  SsSender(SsMethod method, std::string salt, SsCipherState cipher);
  SsMethod method_;
  std::string salt_;
  SsCipherState cipher_;
};

// The receiving half: a state machine over whatever bytes have arrived.
class SsReceiver {
 public:
  // `request_salt` is the sender's salt, which a 2022 response must echo.
  SsReceiver(SsKeys keys, std::string request_salt);
  SsReceiver(SsReceiver&&) noexcept;
  ~SsReceiver();

  // Takes received bytes (any split) and appends every plaintext byte they
  // complete to `out`. Errors: "Shadowsocks 解密失败：密码或加密方式不正确",
  // "Shadowsocks 2022 响应类型错误", "Shadowsocks 2022 响应校验失败".
  // After an error the receiver stays failed.
  Status feed(std::string_view bytes, std::string& out);
  // The end of input: fine before the first byte and between chunks; an
  // error (kSsUnexpectedEnd) in the middle of a message or when a length
  // has been read but its payload has not.
  Status finish() const;
  // Bytes held of a message not yet complete.
  size_t buffered() const;
  // Bytes still missing before the next message can be opened (0 after an
  // error). A hint for sizing reads; feeding more is always fine.
  size_t missing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The unexpected-end text, shared with the socket layer.
inline constexpr std::string_view kSsUnexpectedEnd = "Shadowsocks 连接意外结束";

}  // namespace talvi::proxy
