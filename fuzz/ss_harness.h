// The Shadowsocks stream of ss.h under fuzzing, shared by the ss_aead and
// ss_2022 targets (one method family each). The harness plays the server
// with fixed keys and a fixed salt: it seals responses the way a server does,
// from SsCipherState and its own key derivation, and opens requests.
//
// Input, numbers from the back and bytes from the front (support.h's Input):
// the method (and for 2022 whether an identity key comes before the user
// key), then the mode:
//   raw       the rest of the input, in pieces, straight to an SsReceiver;
//   clean     a sealed response (payload count, lengths and contents from
//             the input; for 2022 the time, and a header fault: none, a type
//             other than 1, or an echoed salt with one byte changed), fed in
//             pieces;
//   flipped   the same response with one byte changed (position and bits
//             from the input), fed whole in pieces;
//   truncated the same response cut at a position from the input, then
//             finish();
//   request   SsSender::open for a target and SsSender::seal of payloads,
//             opened again by the harness's server side.
// Piece sizes come from the back, two bytes each, 0 meaning "the rest".
//
// Properties, beyond "no crash":
//   - raw bytes never open as plaintext, and an error is one of the
//     receiver's texts;
//   - once failed the receiver stays failed: the same error for every later
//     feed and for finish(), and no more plaintext;
//   - a clean response gives exactly its payloads, each only once its whole
//     chunk has come (buffered() and missing() say where the next message
//     ends), and finish() is fine at the end;
//   - a 2022 header with another type or salt fails with "Shadowsocks 2022
//     响应类型错误" / "Shadowsocks 2022 响应校验失败" and no plaintext;
//   - a changed byte fails with "Shadowsocks 解密失败：密码或加密方式不正确"
//     (or a 2022 header text) once the changed message has come, after
//     exactly the payloads of the chunks before it;
//   - a response cut between chunks finishes fine, cut elsewhere with
//     kSsUnexpectedEnd, after exactly the payloads of the whole chunks;
//   - a request has the salt the sender reports, valid identity headers, the
//     target's address encoding, for 2022 type 0, the current time and
//     1 to 900 bytes of padding, and then exactly the sealed data in chunks
//     of 1 to 0x3FFF (AEAD) or 0xFFFF (2022) bytes.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "proxy/socks5.h"
#include "proxy/ss.h"
#include "support.h"

namespace talvi::fuzz::ss {

using proxy::SsCipherState;
using proxy::SsFamily;
using proxy::SsKeys;
using proxy::SsReceiver;

constexpr size_t kTag = 16;
constexpr std::string_view kDecryptFailed = "Shadowsocks 解密失败：密码或加密方式不正确";
constexpr std::string_view kWrongType = "Shadowsocks 2022 响应类型错误";
constexpr std::string_view kWrongSalt = "Shadowsocks 2022 响应校验失败";
// The plaintext of one response or request is kept under this (room for one
// chunk of each method's largest size and more), so that a run stays quick.
constexpr size_t kMaxPlain = 96 * 1024;

// The node settings the targets use: method and password as a user writes them.
struct Node {
  std::string_view method;
  std::string_view password;
};
inline constexpr std::array<Node, 3> kAeadNodes = {{
    {"aes-128-gcm", "talvi fuzz password"},
    {"aes-256-gcm", "talvi fuzz password"},
    {"chacha20-ietf-poly1305", "talvi fuzz password"},
}};
inline constexpr std::array<Node, 5> k2022Nodes = {{
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-aes-128-gcm", "ZGVmZ2hpamtsbW5vcHFycw==:AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-aes-256-gcm",
     "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
}};

inline std::string fixed_bytes(size_t count, unsigned char seed) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>(seed + 37 * i);
  return out;
}

inline unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }
inline const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

inline void put_u16(std::string& out, size_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}
inline size_t get_u16(std::string_view bytes, size_t at) {
  return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

// HKDF-SHA1(salt, master key, "ss-subkey"), as a server derives it.
inline std::string hkdf_sha1(std::string_view key, std::string_view salt) {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
  char digest[] = "SHA1";
  char info[] = "ss-subkey";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end(),
  };
  std::string subkey(key.size(), '\0');
  require(context && EVP_KDF_derive(context.get(), bytes_of(subkey), subkey.size(), params) > 0, "HKDF derives");
  return subkey;
}

// The session cipher of the direction that sent `salt`.
inline SsCipherState session_cipher(const SsKeys& keys, std::string_view salt) {
  std::string subkey;
  if (keys.method.family == SsFamily::kAead) {
    subkey = hkdf_sha1(keys.user_key, salt);
  } else {
    std::string material = keys.user_key;
    material.append(salt);
    subkey = blake3_derive_key("shadowsocks 2022 session subkey", material, keys.method.key_length);
  }
  auto cipher = SsCipherState::create(keys.method.cipher, subkey);
  require(cipher.has_value(), "the session cipher is made");
  return std::move(*cipher);
}

inline size_t max_chunk(const SsKeys& keys) { return keys.method.family == SsFamily::kAead ? 0x3FFF : 0xFFFF; }

// Bytes to fill payloads with, enough for the longest: a pattern that does
// not repeat within a chunk's tag-sized blocks.
inline const std::string& filler() {
  static const std::string bytes = [] {
    std::string out(0x20100, '\0');
    for (size_t at = 0; at < out.size(); ++at) out[at] = static_cast<char>(at * 131 + at / 251);
    return out;
  }();
  return bytes;
}

// Payloads: a count, then each one's length from the back and as many of
// its bytes as the input still has from the front, the rest a pattern. A
// flag before each length chooses between short ones (up to 256 bytes) and
// any up to `max_length`, so that most runs stay small and quick.
inline std::vector<std::string> take_payloads(Input& input, size_t min_length, size_t max_length, size_t budget) {
  std::vector<std::string> payloads(input.number<size_t>(1, 8));
  for (size_t i = 0; i < payloads.size(); ++i) {
    bool any = input.flag();
    size_t length = std::min(input.number<size_t>(min_length, any ? max_length : min_length + 255), budget);
    budget -= length;
    payloads[i] = input.bytes(length);
    payloads[i].append(filler(), i, length - payloads[i].size());
  }
  return payloads;
}

// A response as a server sends it, with the end of every message in it.
struct Response {
  struct Boundary {
    size_t end = 0;    // offset in `bytes` where a message ends
    size_t plain = 0;  // plaintext bytes of all payloads up to there
    bool between_chunks = false;  // the stream may end here
  };
  std::string bytes;
  std::string plain;
  std::vector<Boundary> boundaries;  // in order, the empty stream's first

  void mark(bool between_chunks) { boundaries.push_back({bytes.size(), plain.size(), between_chunks}); }

  // The last boundary at or before `offset`.
  const Boundary& before(size_t offset) const {
    const Boundary* last = &boundaries.front();
    for (const auto& boundary : boundaries)
      if (boundary.end <= offset) last = &boundary;
    return *last;
  }
  // The end of the message that holds `offset`, if the response has one.
  std::optional<size_t> next_end(size_t offset) const {
    for (const auto& boundary : boundaries)
      if (boundary.end > offset) return boundary.end;
    return std::nullopt;
  }
};

enum class HeaderFault { kNone, kType, kSalt };

// Salt, then for 2022 the header [1 | time | request salt | first length]
// and the first payload, then [length][payload] for each further one.
inline Response seal_response(const SsKeys& keys, std::string_view request_salt,
                              const std::vector<std::string>& payloads, std::uint64_t time, HeaderFault fault,
                              std::uint8_t wrong_type) {
  Response response;
  response.mark(true);
  std::string salt = fixed_bytes(keys.method.key_length, 0x5A);
  size_t plain_size = 0;
  for (const auto& payload : payloads) plain_size += payload.size();
  response.bytes.reserve(salt.size() + 64 + salt.size() + plain_size + payloads.size() * (2 + 2 * kTag));
  response.plain.reserve(plain_size);
  response.bytes = salt;
  response.mark(true);
  SsCipherState cipher = session_cipher(keys, salt);
  size_t first = 0;
  if (keys.method.family == SsFamily::k2022) {
    std::string header(1, fault == HeaderFault::kType ? static_cast<char>(wrong_type) : '\1');
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((time >> shift) & 0xFF));
    header.append(request_salt);
    if (fault == HeaderFault::kSalt) header[9 + wrong_type % request_salt.size()] ^= 0x40;
    put_u16(header, payloads[0].size());
    cipher.seal(header, response.bytes);
    response.mark(false);
    cipher.seal(payloads[0], response.bytes);
    response.plain += payloads[0];
    response.mark(true);
    first = 1;
  }
  for (size_t i = first; i < payloads.size(); ++i) {
    std::string length;
    put_u16(length, payloads[i].size());
    cipher.seal(length, response.bytes);
    response.mark(false);
    cipher.seal(payloads[i], response.bytes);
    response.plain += payloads[i];
    response.mark(true);
  }
  return response;
}

inline bool is_receiver_error(std::string_view error) {
  return error == kDecryptFailed || error == kWrongType || error == kWrongSalt;
}

// `stream` cut into pieces whose sizes come from the back of the input.
inline std::vector<std::string_view> cut_in_pieces(std::string_view stream, Input& input) {
  std::vector<std::string_view> pieces;
  while (!stream.empty()) {
    size_t length = input.number<std::uint16_t>();
    if (length == 0 || length > stream.size()) length = stream.size();
    pieces.push_back(stream.substr(0, length));
    stream.remove_prefix(length);
  }
  return pieces;
}

// Feeds the pieces in order; the first error is kept and must then repeat.
// `after_feed(fed, reading)` looks at the receiver after every piece.
struct Reading {
  std::string out;
  std::optional<std::string> error;
};
template <class AfterFeed>
Reading feed_pieces(SsReceiver& receiver, const std::vector<std::string_view>& pieces, AfterFeed after_feed) {
  Reading reading;
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  reading.out.reserve(total);
  size_t fed = 0;
  for (std::string_view piece : pieces) {
    size_t before = reading.out.size();
    auto status = receiver.feed(piece, reading.out);
    fed += piece.size();
    if (reading.error) {
      require(!status && status.error() == *reading.error, "a failed receiver fails again with the same error");
      require(reading.out.size() == before, "a failed receiver gives no more plaintext");
    } else if (!status) {
      reading.error = status.error();
      require(is_receiver_error(*reading.error), "an error is one of the receiver's texts");
    }
    if (reading.error) {
      require(receiver.missing() == 0, "a failed receiver misses nothing");
      auto finished = receiver.finish();
      require(!finished && finished.error() == *reading.error, "finish() repeats the error");
    } else {
      require(receiver.missing() >= 1, "a working receiver always misses part of its next message");
    }
    after_feed(fed, reading);
  }
  return reading;
}

inline void raw_mode(const SsKeys& keys, Input& input) {
  SsReceiver receiver(keys, fixed_bytes(keys.method.key_length, 0x11));
  std::vector<std::string> owned;
  while (!input.empty()) owned.push_back(input.piece());
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  Reading reading = feed_pieces(receiver, pieces, [](size_t, const Reading&) {});
  require(reading.out.empty(), "bytes not sealed with the key never open as plaintext");
  if (!reading.error) {
    auto finished = receiver.finish();
    require(receiver.buffered() == 0 ? finished.has_value() : finished.error() == proxy::kSsUnexpectedEnd,
            "the end is fine between messages and unexpected inside one");
  }
}

// The response modes: clean, flipped and truncated.
enum class Mode { kRaw, kClean, kFlipped, kTruncated, kRequest };

inline void response_mode(const SsKeys& keys, Mode mode, Input& input) {
  const std::string request_salt = fixed_bytes(keys.method.key_length, 0x11);
  bool is_2022 = keys.method.family == SsFamily::k2022;
  std::uint64_t time = is_2022 ? input.number<std::uint64_t>() : 0;
  HeaderFault fault = HeaderFault::kNone;
  std::uint8_t wrong_type = 0;
  if (is_2022 && mode == Mode::kClean) {
    fault = static_cast<HeaderFault>(input.number<int>(0, 2));
    wrong_type = fault == HeaderFault::kType ? input.number<std::uint8_t>(2, 255) : input.number<std::uint8_t>();
  }
  auto payloads = take_payloads(input, 1, max_chunk(keys), kMaxPlain);
  Response response = seal_response(keys, request_salt, payloads, time, fault, wrong_type);
  std::string& stream = response.bytes;  // changed or cut below
  SsReceiver receiver(keys, request_salt);

  if (mode == Mode::kFlipped) {
    size_t position = input.number<size_t>(0, stream.size() - 1);
    stream[position] = static_cast<char>(stream[position] ^ input.number<std::uint8_t>(1, 255));
    Reading reading = feed_pieces(receiver, cut_in_pieces(stream, input), [](size_t, const Reading&) {});
    require(reading.error.has_value(), "a changed byte fails once its message has come");
    require(reading.out == std::string_view(response.plain).substr(0, response.before(position).plain),
            "a changed byte gives exactly the payloads of the chunks before it");
    return;
  }

  size_t cut = mode == Mode::kTruncated ? input.number<size_t>(0, stream.size()) : stream.size();
  // Boundaries are looked up by offset, so the cut stream is a view.
  std::string_view sent = std::string_view(stream).substr(0, cut);
  Reading reading = feed_pieces(receiver, cut_in_pieces(sent, input), [&](size_t fed, const Reading& so_far) {
    if (so_far.error) return;
    const Response::Boundary& last = response.before(fed);
    require(so_far.out.size() == last.plain, "a payload is handed on once its whole chunk has come, not before");
    require(receiver.buffered() == fed - last.end, "buffered() holds the message not yet complete");
    if (auto next = response.next_end(fed)) require(receiver.missing() == *next - fed, "missing() is what the message lacks");
  });
  if (fault != HeaderFault::kNone) {
    require(reading.error == (fault == HeaderFault::kType ? kWrongType : kWrongSalt),
            "a 2022 header with another type or salt fails with its own text");
    require(reading.out.empty(), "no plaintext comes before a refused header");
    return;
  }
  require(!reading.error, "a response sealed with the key opens");
  const Response::Boundary& last = response.before(cut);
  require(reading.out == std::string_view(response.plain).substr(0, last.plain), "the plaintext is exactly the payloads");
  auto finished = receiver.finish();
  if (last.end == cut && last.between_chunks)
    require(finished.has_value(), "a response that ends between chunks finishes fine");
  else
    require(!finished && finished.error() == proxy::kSsUnexpectedEnd,
            "a response cut inside a message ends unexpectedly");
}

// The server's side of a request: opens what SsSender wrote.
inline void request_mode(const SsKeys& keys, Input& input) {
  size_t host_length = input.number<size_t>(0, 300);
  std::uint16_t port = input.number<std::uint16_t>();
  std::string host = input.bytes(host_length);
  // Lengths past the chunk limit, so that the sender's splitting is seen.
  auto payloads = take_payloads(input, 0, 2 * max_chunk(keys) + 1, kMaxPlain);

  size_t data_size = 0;
  for (const auto& payload : payloads) data_size += payload.size();
  std::string wire;
  wire.reserve(1200 + 2 * data_size);
  auto sender = proxy::SsSender::open(keys, host, port, wire);
  require(sender.has_value(), "the sender opens with valid keys");
  std::string data;
  data.reserve(data_size);
  for (const auto& payload : payloads) {
    sender->seal(payload, wire);
    data += payload;
  }

  std::string_view in = wire;
  auto take = [&](size_t count) {
    require(in.size() >= count, "the request holds every message it announces");
    std::string_view taken = in.substr(0, count);
    in.remove_prefix(count);
    return taken;
  };
  const size_t key_length = keys.method.key_length;
  std::string salt(take(key_length));
  require(salt == sender->salt(), "the request starts with the sender's salt");

  // Identity headers: BLAKE3 of the next key, under the identity subkey.
  for (size_t i = 0; i < keys.identity_keys.size(); ++i) {
    const std::string& next = i + 1 < keys.identity_keys.size() ? keys.identity_keys[i + 1] : keys.user_key;
    std::string material = keys.identity_keys[i] + salt;
    std::string subkey = blake3_derive_key("shadowsocks 2022 identity subkey", material, key_length);
    std::string header(take(16));
    std::string plain(16, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    int written = 0;
    require(context &&
                EVP_DecryptInit_ex(context.get(), key_length == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                                   bytes_of(subkey), nullptr) > 0 &&
                EVP_CIPHER_CTX_set_padding(context.get(), 0) > 0 &&
                EVP_DecryptUpdate(context.get(), bytes_of(plain), &written, bytes_of(header), 16) > 0 &&
                written == 16,
            "an identity header decrypts");
    require(plain == blake3_hash(next, 16), "an identity header names the next key");
  }

  SsCipherState cipher = session_cipher(keys, salt);
  auto open = [&](size_t plain_length) {
    std::string plain;
    require(cipher.open(take(plain_length + kTag), plain), "every message of the request opens");
    return plain;
  };
  const std::string address = proxy::encode_target(host, port);
  if (keys.method.family == SsFamily::kAead) {
    size_t length = get_u16(open(2), 0);
    require(length >= 1 && length <= 0x3FFF, "the address chunk has 1 to 0x3FFF bytes");
    require(open(length) == address, "the first chunk is the target's address encoding");
  } else {
    std::string fixed = open(11);
    require(fixed[0] == 0, "a 2022 request has type 0");
    std::uint64_t time = 0;
    for (int i = 1; i <= 8; ++i) time = time << 8 | static_cast<unsigned char>(fixed[i]);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::int64_t skew = static_cast<std::int64_t>(time) - now.count();
    require(skew >= -60 && skew <= 1, "a 2022 request carries the current time");
    size_t variable_length = get_u16(fixed, 9);
    std::string variable = open(variable_length);
    require(variable.starts_with(address), "the variable header starts with the target's address encoding");
    require(variable.size() >= address.size() + 2, "the variable header has a padding length");
    size_t padding = get_u16(variable, address.size());
    require(padding >= 1 && padding <= 900, "the padding has 1 to 900 bytes");
    require(variable.size() == address.size() + 2 + padding, "the variable header is address, length and padding");
  }
  std::string opened;
  opened.reserve(data_size);
  while (!in.empty()) {
    size_t length = get_u16(open(2), 0);
    require(length >= 1 && length <= max_chunk(keys), "a chunk has 1 to the method's limit of bytes");
    opened += open(length);
  }
  require(opened == data, "the chunks carry exactly the sealed data");
}

inline int run(SsFamily family, const std::uint8_t* data, size_t size) {
  Input input(data, size);
  const Node node = family == SsFamily::kAead ? kAeadNodes[input.number<size_t>(0, kAeadNodes.size() - 1)]
                                              : k2022Nodes[input.number<size_t>(0, k2022Nodes.size() - 1)];
  auto keys = proxy::ss_keys(node.method, node.password);
  require(keys.has_value(), "the fixed node's keys are valid");
  Mode mode = static_cast<Mode>(input.number<int>(0, 4));
  switch (mode) {
    case Mode::kRaw: raw_mode(*keys, input); break;
    case Mode::kRequest: request_mode(*keys, input); break;
    default: response_mode(*keys, mode, input); break;
  }
  return 0;
}

}  // namespace talvi::fuzz::ss
