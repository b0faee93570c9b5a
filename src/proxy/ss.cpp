// The Shadowsocks client stream; the wire layout is drawn in ss.h.
//
// Keys and subkeys:
//   AEAD  master key  = EVP_BytesToKey(MD5, no salt, password)
//         subkey      = HKDF-SHA1(salt, master key, "ss-subkey")
//   2022  user key    = Base64(last part of "iPSK:…:uPSK")
//         subkey      = BLAKE3-derive("shadowsocks 2022 session subkey", user key ‖ salt)
//         identity    = AES-ECB(BLAKE3-derive("shadowsocks 2022 identity subkey", iPSK ‖ salt),
//                               BLAKE3(next key in the chain)[0..16])
//
// Hot path: a chunk is sealed straight into the caller's output string and
// opened straight from the received bytes (or from the one partial message
// the receiver holds), each direction with one EVP context keyed once.
#include "proxy/ss.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "base/hash.h"
#include "base/random.h"
#include "base/text.h"
#include "proxy/socks5.h"

namespace talvi::proxy {

namespace {

constexpr size_t kTagLength = 16;
constexpr size_t kNonceLength = 12;
constexpr size_t kAeadMaxChunk = 0x3FFF;
constexpr size_t k2022MaxChunk = 0xFFFF;
constexpr size_t kIdentityHeaderLength = 16;
// 2022 request padding: 1 to kMaxPadding bytes, so that the first packet's
// length does not give the address length away.
constexpr size_t kMaxPadding = 900;
constexpr std::string_view kDecryptFailed = "Shadowsocks 解密失败：密码或加密方式不正确";
constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

constexpr SsMethod kMethodTable[] = {
    {"2022-blake3-aes-128-gcm", SsFamily::k2022, SsCipher::kAes128Gcm, 16},
    {"2022-blake3-aes-256-gcm", SsFamily::k2022, SsCipher::kAes256Gcm, 32},
    {"2022-blake3-chacha20-poly1305", SsFamily::k2022, SsCipher::kChaCha20Poly1305, 32},
    {"aes-128-gcm", SsFamily::kAead, SsCipher::kAes128Gcm, 16},
    {"aes-256-gcm", SsFamily::kAead, SsCipher::kAes256Gcm, 32},
    {"chacha20-ietf-poly1305", SsFamily::kAead, SsCipher::kChaCha20Poly1305, 32},
};

unsigned char* bytes_of(char* data) { return reinterpret_cast<unsigned char*>(data); }
const unsigned char* bytes_of(const char* data) { return reinterpret_cast<const unsigned char*>(data); }

void put_u16(std::string& out, size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

size_t get_u16(const char* data) {
  return (static_cast<size_t>(static_cast<unsigned char>(data[0])) << 8) | static_cast<unsigned char>(data[1]);
}

// Standard or URL-safe Base64; the first "=" ends the text. A lone digit
// left over (6 bits, not a byte) does not decode.
std::optional<std::string> decode_key_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int pending = 0;  // digits in `bits`
  for (char c : text) {
    if (c == '=') break;
    int digit = base64_digit(c);
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    if (++pending == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      pending = 0;
    }
  }
  if (pending == 1) return std::nullopt;
  if (pending == 2) out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  if (pending == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return out;
}

const EVP_CIPHER* evp_cipher(SsCipher cipher) {
  switch (cipher) {
    case SsCipher::kAes128Gcm: return EVP_aes_128_gcm();
    case SsCipher::kAes256Gcm: return EVP_aes_256_gcm();
    case SsCipher::kChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// The classic EVP_BytesToKey over MD5 without salt, one round: only the key
// part of its output is used.
Result<std::string> bytes_to_key(size_t length, std::string_view password) {
  const EVP_CIPHER* sizing = length == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  std::string key(length, '\0');
  int made = EVP_BytesToKey(sizing, EVP_md5(), nullptr, bytes_of(password.data()), static_cast<int>(password.size()),
                            1, bytes_of(key.data()), nullptr);
  if (made != static_cast<int>(length)) return fail("Shadowsocks 密钥生成失败");
  return key;
}

// HKDF-SHA1(salt, master key, "ss-subkey") of the master key's length.
Result<std::string> aead_subkey(std::string_view master_key, std::string_view salt) {
  // Fetched once: the algorithm object is shared and thread-safe to use.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return fail("Shadowsocks 子密钥派生失败");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
  if (!context) return fail("Shadowsocks 子密钥派生失败");
  char digest[] = "SHA1";
  char info[] = "ss-subkey";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(master_key.data()), master_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end(),
  };
  std::string subkey(master_key.size(), '\0');
  if (EVP_KDF_derive(context.get(), bytes_of(subkey.data()), subkey.size(), params) <= 0)
    return fail("Shadowsocks 子密钥派生失败");
  return subkey;
}

// The session subkey for one direction, from the salt that direction sent.
Result<std::string> session_subkey(const SsKeys& keys, std::string_view salt) {
  if (keys.method.family == SsFamily::kAead) return aead_subkey(keys.user_key, salt);
  std::string material = keys.user_key;
  material.append(salt);
  return blake3_derive_key(kSessionContext, material, keys.method.key_length);
}

// One identity header: the first 16 bytes of BLAKE3(next key), encrypted as
// one AES-ECB block under the identity subkey of `identity_key` and `salt`.
Result<std::string> identity_header(std::string_view identity_key, std::string_view next_key, std::string_view salt) {
  std::string material(identity_key);
  material.append(salt);
  std::string subkey = blake3_derive_key(kIdentityContext, material, identity_key.size());
  const EVP_CIPHER* ecb = subkey.size() == 16 ? EVP_aes_128_ecb() : subkey.size() == 32 ? EVP_aes_256_ecb() : nullptr;
  if (ecb == nullptr) return fail("2022 身份头子密钥长度错误");
  std::string plain = blake3_hash(next_key, kIdentityHeaderLength);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string header(kIdentityHeaderLength, '\0');
  int written = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), ecb, nullptr, bytes_of(subkey.data()), nullptr) <= 0 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) <= 0 ||
      EVP_EncryptUpdate(context.get(), bytes_of(header.data()), &written, bytes_of(plain.data()),
                        static_cast<int>(plain.size())) <= 0 ||
      written != static_cast<int>(kIdentityHeaderLength))
    return fail("Shadowsocks 身份头加密失败");
  return header;
}

}  // namespace

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

Result<SsMethod> find_ss_method(std::string_view method) {
  std::string_view written = trim_view(method);
  std::string name = lowercase(written);
  if (name == "chacha20-poly1305") name = "chacha20-ietf-poly1305";
  for (const SsMethod& entry : kMethodTable)
    if (entry.name == name) return entry;
  std::string list;
  for (std::string_view each : kSsMethods) {
    if (!list.empty()) list += "、";
    list += each;
  }
  return fail("不支持的加密方式「" + std::string(written) + "」。支持：" + list +
              "。（aes-256-cfb、rc4-md5 等旧的流加密已不安全，不再支持）");
}

Result<SsKeys> ss_keys(std::string_view method, std::string_view password) {
  auto found = find_ss_method(method);
  if (!found) return std::unexpected(found.error());
  SsKeys keys{*found, {}, {}};
  size_t length = found->key_length;
  if (found->family == SsFamily::kAead) {
    auto master = bytes_to_key(length, password);
    if (!master) return std::unexpected(master.error());
    keys.user_key = std::move(*master);
    return keys;
  }
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t colon = password.find(':', start);
    std::string_view part = password.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto decoded = decode_key_base64(trim_view(part));
    if (!decoded) return fail("2022 加密方式的密码必须是 base64 编码的密钥");
    if (decoded->size() != length)
      return fail("2022 加密方式的密码必须是 base64 编码的 " + std::to_string(length) + " 字节密钥（当前为 " +
                  std::to_string(decoded->size()) + " 字节），可用 openssl rand -base64 " + std::to_string(length) +
                  " 生成");
    parts.push_back(std::move(*decoded));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 1 && found->cipher == SsCipher::kChaCha20Poly1305)
    return fail("chacha 系列的 2022 加密不支持多用户（iPSK:uPSK）格式");
  keys.user_key = std::move(parts.back());
  parts.pop_back();
  keys.identity_keys = std::move(parts);
  return keys;
}

std::string ss_random_bytes(size_t count) { return random_bytes(count); }

// ---- SsCipherState ----

struct SsCipherState::Impl {
  // Keyed once in create(); each message only sets the nonce (and the
  // direction flag, which GCM and ChaCha20-Poly1305 may change freely).
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context{nullptr, &EVP_CIPHER_CTX_free};
  std::array<unsigned char, kNonceLength> nonce{};

  void advance_nonce() {
    for (unsigned char& byte : nonce)
      if (++byte != 0) break;
  }

  // Runs one message through the cipher: `size` bytes from `in` to `out`
  // (which may be the same place). When sealing, the tag is written to
  // `tag`; when opening it is checked against `tag`.
  bool run(int encrypt, const unsigned char* in, size_t size, unsigned char* out, unsigned char* tag) {
    EVP_CIPHER_CTX* ctx = context.get();
    int written = 0;
    int final_written = 0;
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt) > 0 &&
              EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)) > 0 &&
              (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLength, tag) > 0) &&
              EVP_CipherFinal_ex(ctx, out + written, &final_written) > 0 &&
              (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLength, tag) > 0);
    advance_nonce();
    return ok;
  }
};

SsCipherState::SsCipherState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SsCipherState::SsCipherState(SsCipherState&&) noexcept = default;
SsCipherState& SsCipherState::operator=(SsCipherState&&) noexcept = default;
SsCipherState::~SsCipherState() = default;

Result<SsCipherState> SsCipherState::create(SsCipher cipher, std::string_view key) {
  size_t expected = cipher == SsCipher::kAes128Gcm ? 16 : 32;
  if (key.size() != expected) {
    std::string_view name = cipher == SsCipher::kAes128Gcm   ? "AES-128"
                            : cipher == SsCipher::kAes256Gcm ? "AES-256"
                                                             : "ChaCha20";
    return fail(std::string(name) + " 密钥长度错误：" + std::to_string(key.size()) + " 字节，应为 " +
                std::to_string(expected) + " 字节");
  }
  auto impl = std::make_unique<Impl>();
  impl->context.reset(EVP_CIPHER_CTX_new());
  if (!impl->context ||
      EVP_CipherInit_ex(impl->context.get(), evp_cipher(cipher), nullptr, bytes_of(key.data()), nullptr, 1) <= 0)
    return fail("Shadowsocks 加密初始化失败");
  return SsCipherState(std::move(impl));
}

void SsCipherState::seal(std::string_view plain, std::string& out) {
  size_t at = out.size();
  size_t total = at + plain.size() + kTagLength;
  // No zero-fill: every byte of the new room is written by the cipher. The
  // size is returned from here, not taken from the callback's argument:
  // libstdc++ 12 passes the grown capacity there when it reallocates.
  out.resize_and_overwrite(total, [&](char* data, size_t) {
    unsigned char* place = bytes_of(data + at);
    impl_->run(1, bytes_of(plain.data()), plain.size(), place, place + plain.size());
    return total;
  });
}

bool SsCipherState::open(std::string_view sealed, std::string& out) {
  if (sealed.size() < kTagLength) {
    impl_->advance_nonce();
    return false;
  }
  size_t plain_size = sealed.size() - kTagLength;
  std::array<unsigned char, kTagLength> tag;
  std::memcpy(tag.data(), sealed.data() + plain_size, kTagLength);
  size_t at = out.size();
  bool ok = false;
  out.resize_and_overwrite(at + plain_size, [&](char* data, size_t) {
    ok = impl_->run(0, bytes_of(sealed.data()), plain_size, bytes_of(data + at), tag.data());
    // Plaintext that failed its tag is never handed on.
    return ok ? at + plain_size : at;
  });
  return ok;
}

bool SsCipherState::open_in_place(char* data, size_t size) {
  if (size < kTagLength) {
    impl_->advance_nonce();
    return false;
  }
  size_t plain_size = size - kTagLength;
  std::array<unsigned char, kTagLength> tag;
  std::memcpy(tag.data(), data + plain_size, kTagLength);
  return impl_->run(0, bytes_of(data), plain_size, bytes_of(data), tag.data());
}

// ---- SsSender ----

SsSender::SsSender(SsMethod method, std::string salt, SsCipherState cipher)
    : method_(method), salt_(std::move(salt)), cipher_(std::move(cipher)) {}

Result<SsSender> SsSender::open(const SsKeys& keys, std::string_view host, std::uint16_t port, std::string& out) {
  const SsMethod& method = keys.method;
  std::string salt = ss_random_bytes(method.key_length);
  auto subkey = session_subkey(keys, salt);
  if (!subkey) return std::unexpected(subkey.error());
  auto cipher = SsCipherState::create(method.cipher, *subkey);
  if (!cipher) return std::unexpected(cipher.error());
  SsSender sender(method, salt, std::move(*cipher));
  std::string address = encode_target(host, port);

  if (method.family == SsFamily::kAead) {
    out.reserve(out.size() + salt.size() + 2 * kTagLength + 2 + address.size());
    out += salt;
    sender.seal(address, out);
    return sender;
  }

  // Variable header: address, padding length, padding.
  std::string random_word = ss_random_bytes(2);
  size_t padding = 1 + get_u16(random_word.data()) % kMaxPadding;
  std::string variable = address;
  put_u16(variable, padding);
  variable += ss_random_bytes(padding);
  // Fixed header: request type 0, UNIX seconds, variable header length.
  std::string fixed(1, '\0');
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t now = static_cast<std::uint64_t>(seconds.count());
  for (int shift = 56; shift >= 0; shift -= 8) fixed.push_back(static_cast<char>((now >> shift) & 0xFF));
  put_u16(fixed, variable.size());

  out.reserve(out.size() + salt.size() + keys.identity_keys.size() * kIdentityHeaderLength + fixed.size() +
              variable.size() + 2 * kTagLength);
  out += salt;
  for (size_t i = 0; i < keys.identity_keys.size(); ++i) {
    std::string_view next = i + 1 < keys.identity_keys.size() ? std::string_view(keys.identity_keys[i + 1])
                                                               : std::string_view(keys.user_key);
    auto header = identity_header(keys.identity_keys[i], next, salt);
    if (!header) return std::unexpected(header.error());
    out += *header;
  }
  sender.cipher_.seal(fixed, out);
  sender.cipher_.seal(variable, out);
  return sender;
}

void SsSender::seal(std::string_view data, std::string& out) {
  size_t limit = method_.family == SsFamily::kAead ? kAeadMaxChunk : k2022MaxChunk;
  size_t chunks = (data.size() + limit - 1) / limit;
  out.reserve(out.size() + data.size() + chunks * (2 + 2 * kTagLength));
  while (!data.empty()) {
    size_t size = std::min(data.size(), limit);
    char length[2] = {static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
    cipher_.seal(std::string_view(length, 2), out);
    cipher_.seal(data.substr(0, size), out);
    data.remove_prefix(size);
  }
}

// ---- SsReceiver ----

struct SsReceiver::Impl {
  enum class State { kSalt, kResponseHeader, kLength, kPayload, kFailed };

  SsKeys keys;
  std::string request_salt;
  State state = State::kSalt;
  std::optional<SsCipherState> cipher;
  size_t payload_length = 0;
  // At most one incomplete message; whole messages are opened straight
  // from the received bytes.
  std::string pending;
  std::string scratch;  // plaintext of headers and lengths
  std::string error;

  // The size of the next message, tag included.
  size_t message_size() const {
    switch (state) {
      case State::kSalt: return keys.method.key_length;
      case State::kResponseHeader: return 1 + 8 + request_salt.size() + 2 + kTagLength;
      case State::kLength: return 2 + kTagLength;
      case State::kPayload: return payload_length + kTagLength;
      case State::kFailed: return 0;
    }
    return 0;
  }

  Status failed(std::string_view text) {
    state = State::kFailed;
    error = text;
    return fail(error);
  }

  // One whole message of message_size() bytes.
  Status take(std::string_view message, std::string& out) {
    switch (state) {
      case State::kSalt: {
        auto subkey = session_subkey(keys, message);
        if (!subkey) return failed(subkey.error());
        auto made = SsCipherState::create(keys.method.cipher, *subkey);
        if (!made) return failed(made.error());
        cipher.emplace(std::move(*made));
        state = keys.method.family == SsFamily::k2022 ? State::kResponseHeader : State::kLength;
        return {};
      }
      case State::kResponseHeader: {
        scratch.clear();
        if (!cipher->open(message, scratch)) return failed(kDecryptFailed);
        if (scratch[0] != 1) return failed("Shadowsocks 2022 响应类型错误");
        // The timestamp (bytes 1..9) is not checked: the echoed salt already
        // ties this answer to our request.
        if (std::string_view(scratch).substr(9, request_salt.size()) != request_salt)
          return failed("Shadowsocks 2022 响应校验失败");
        payload_length = get_u16(scratch.data() + 9 + request_salt.size());
        state = State::kPayload;
        return {};
      }
      case State::kLength: {
        scratch.clear();
        if (!cipher->open(message, scratch)) return failed(kDecryptFailed);
        payload_length = get_u16(scratch.data());
        if (keys.method.family == SsFamily::kAead) payload_length &= kAeadMaxChunk;
        state = State::kPayload;
        return {};
      }
      case State::kPayload:
        if (!cipher->open(message, out)) return failed(kDecryptFailed);
        state = State::kLength;
        return {};
      case State::kFailed: return fail(error);
    }
    return {};
  }

  Status feed(std::string_view input, std::string& out) {
    if (state == State::kFailed) return fail(error);
    if (!pending.empty()) {
      size_t missing = message_size() - pending.size();
      if (input.size() < missing) {
        pending.append(input);
        return {};
      }
      pending.append(input.substr(0, missing));
      input.remove_prefix(missing);
      Status taken = take(pending, out);
      pending.clear();
      if (!taken) return taken;
    }
    for (size_t size = message_size(); input.size() >= size; size = message_size()) {
      Status taken = take(input.substr(0, size), out);
      if (!taken) return taken;
      input.remove_prefix(size);
    }
    pending.append(input);
    return {};
  }
};

SsReceiver::SsReceiver(SsKeys keys, std::string request_salt) : impl_(std::make_unique<Impl>()) {
  impl_->keys = std::move(keys);
  impl_->request_salt = std::move(request_salt);
}
SsReceiver::SsReceiver(SsReceiver&&) noexcept = default;
SsReceiver::~SsReceiver() = default;

Status SsReceiver::feed(std::string_view bytes, std::string& out) { return impl_->feed(bytes, out); }

Status SsReceiver::finish() const {
  if (impl_->state == Impl::State::kFailed) return fail(impl_->error);
  if (!impl_->pending.empty() || impl_->state == Impl::State::kPayload) return fail(std::string(kSsUnexpectedEnd));
  return {};
}

size_t SsReceiver::buffered() const { return impl_->pending.size(); }

size_t SsReceiver::missing() const {
  if (impl_->state == Impl::State::kFailed) return 0;
  return impl_->message_size() - impl_->pending.size();
}

}  // namespace talvi::proxy
