// The Shadowsocks client stream without sockets: methods and keys, the
// request the sender makes (read back here by a small server-side view built
// from SsCipherState and the key derivations written out again), and the
// receiver over responses crafted the same way.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <set>

#include "base/hash.h"
#include "proxy/socks5.h"
#include "proxy/ss.h"

namespace talvi::proxy {
namespace {

constexpr size_t kTag = 16;
constexpr std::string_view kDecryptFailed = "Shadowsocks 解密失败：密码或加密方式不正确";

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

// A key whose Base64 text has "+" and "/" in it.
std::string key_bytes(size_t length, unsigned char seed) {
  std::string key;
  for (size_t i = 0; i < length; ++i) key.push_back(static_cast<char>(i % 3 == 0 ? 0xFB : seed + i));
  return key;
}

SsKeys keys_of(std::string_view method, std::string_view password) {
  auto keys = ss_keys(method, password);
  EXPECT_TRUE(keys) << keys.error();
  return *keys;
}

// HKDF-SHA1 written out with HMAC, apart from the code under test.
std::string hkdf_sha1(std::string_view key, std::string_view salt, std::string_view info, size_t length) {
  auto hmac = [](std::string_view k, std::string_view data) {
    unsigned char digest[20];
    unsigned int size = 0;
    HMAC(EVP_sha1(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &size);
    return std::string(reinterpret_cast<char*>(digest), size);
  };
  std::string prk = hmac(salt, key);
  std::string out, block;
  for (char counter = 1; out.size() < length; ++counter) {
    block = hmac(prk, block + std::string(info) + std::string(1, counter));
    out += block;
  }
  out.resize(length);
  return out;
}

std::string subkey(const SsKeys& keys, std::string_view salt) {
  if (keys.method.family == SsFamily::kAead) return hkdf_sha1(keys.user_key, salt, "ss-subkey", keys.method.key_length);
  return blake3_derive_key("shadowsocks 2022 session subkey", keys.user_key + std::string(salt), keys.method.key_length);
}

SsCipherState cipher_for(const SsKeys& keys, std::string_view salt) {
  auto cipher = SsCipherState::create(keys.method.cipher, subkey(keys, salt));
  EXPECT_TRUE(cipher) << cipher.error();
  return std::move(*cipher);
}

size_t u16_at(std::string_view bytes, size_t at) {
  return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

std::string u16(size_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }

// A request as the server reads it.
struct Request {
  std::string salt;
  std::vector<std::string> identity_headers;
  std::string fixed;     // 2022
  std::string variable;  // 2022
  std::vector<std::string> chunks;  // AEAD: the address first
};

Request read_request(const SsKeys& keys, std::string_view bytes) {
  Request request;
  size_t salt_length = keys.method.key_length;
  request.salt = bytes.substr(0, salt_length);
  bytes.remove_prefix(salt_length);
  SsCipherState cipher = cipher_for(keys, request.salt);
  auto open = [&](size_t size) {
    std::string plain;
    EXPECT_GE(bytes.size(), size + kTag);
    EXPECT_TRUE(cipher.open(bytes.substr(0, size + kTag), plain));
    bytes.remove_prefix(size + kTag);
    return plain;
  };
  if (keys.method.family == SsFamily::k2022) {
    for (size_t i = 0; i < keys.identity_keys.size(); ++i) {
      request.identity_headers.emplace_back(bytes.substr(0, 16));
      bytes.remove_prefix(16);
    }
    request.fixed = open(11);
    request.variable = open(u16_at(request.fixed, 9));
  }
  while (!bytes.empty() && !::testing::Test::HasFailure()) request.chunks.push_back(open(u16_at(open(2), 0)));
  return request;
}

// A server's answer: its salt, for 2022 the response header, then `chunks`.
struct ResponseOptions {
  char type = 1;
  std::string echoed_salt;  // empty: the request salt
};
std::string response(const SsKeys& keys, std::string_view request_salt, const std::vector<std::string>& chunks,
                     ResponseOptions options = {}) {
  std::string salt = ss_random_bytes(keys.method.key_length);
  SsCipherState cipher = cipher_for(keys, salt);
  std::string out = salt;
  size_t first = 0;
  if (keys.method.family == SsFamily::k2022) {
    std::string header(1, options.type);
    header += std::string(8, '\x01');  // a timestamp the client does not read
    header += options.echoed_salt.empty() ? std::string(request_salt) : options.echoed_salt;
    header += u16(chunks.empty() ? 0 : chunks[0].size());
    cipher.seal(header, out);
    cipher.seal(chunks.empty() ? "" : chunks[0], out);
    first = 1;
  }
  for (size_t i = first; i < chunks.size(); ++i) {
    cipher.seal(u16(chunks[i].size()), out);
    cipher.seal(chunks[i], out);
  }
  return out;
}

// ---- methods and keys ----

struct MethodCase {
  std::string written;
  std::string_view name;
  SsFamily family;
  size_t key_length;
};

TEST(SsMethods, FoundTrimmedInAnyCaseWithTheChaChaAlias) {
  const MethodCase cases[] = {
      {"AES-256-GCM ", "aes-256-gcm", SsFamily::kAead, 32},
      {"aes-128-gcm", "aes-128-gcm", SsFamily::kAead, 16},
      {"chacha20-poly1305", "chacha20-ietf-poly1305", SsFamily::kAead, 32},
      {"\tChaCha20-IETF-Poly1305", "chacha20-ietf-poly1305", SsFamily::kAead, 32},
      {" 2022-BLAKE3-AES-128-GCM", "2022-blake3-aes-128-gcm", SsFamily::k2022, 16},
      {"2022-blake3-aes-256-gcm", "2022-blake3-aes-256-gcm", SsFamily::k2022, 32},
      {"2022-blake3-chacha20-poly1305", "2022-blake3-chacha20-poly1305", SsFamily::k2022, 32},
  };
  for (const auto& c : cases) {
    auto method = find_ss_method(c.written);
    ASSERT_TRUE(method) << c.written;
    EXPECT_EQ(method->name, c.name);
    EXPECT_EQ(method->family, c.family) << c.written;
    EXPECT_EQ(method->key_length, c.key_length) << c.written;
  }
  EXPECT_EQ(find_ss_method(" AES-256-CFB ").error(),
            "不支持的加密方式「AES-256-CFB」。支持：2022-blake3-aes-128-gcm、2022-blake3-aes-256-gcm、"
            "2022-blake3-chacha20-poly1305、aes-128-gcm、aes-256-gcm、chacha20-ietf-poly1305。"
            "（aes-256-cfb、rc4-md5 等旧的流加密已不安全，不再支持）");
  EXPECT_FALSE(ss_keys("rc4-md5", "x"));
}

TEST(SsKeys, MasterKeyIsOpenSslBytesToKey) {
  // openssl enc -aes-256-cbc -k testpass -nosalt -P -md md5
  EXPECT_EQ(hex_encode(keys_of("aes-256-gcm", "testpass").user_key),
            "179ad45c6ce2cb97cf1029e212046e819c8f2c7095d28bf624ab97143b51ac4b");
  EXPECT_EQ(hex_encode(keys_of("aes-128-gcm", "testpass").user_key), "179ad45c6ce2cb97cf1029e212046e81");
  EXPECT_TRUE(keys_of("aes-256-gcm", "testpass").identity_keys.empty());
}

TEST(SsKeys, TwentyTwentyTwoKeysDecodeInEitherAlphabetAndChainInOrder) {
  std::string first = key_bytes(32, 1), second = key_bytes(32, 2), user = key_bytes(32, 3);
  std::string url_safe = base64(second);
  ASSERT_NE(url_safe.find_first_of("+/"), std::string::npos);  // else this shows nothing
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string password = " " + base64(first) + " :" + url_safe + ":\t" + base64(user) + "\n";
  SsKeys keys = keys_of("2022-blake3-aes-256-gcm", password);
  EXPECT_EQ(keys.user_key, user);
  EXPECT_EQ(keys.identity_keys, (std::vector<std::string>{first, second}));
  // Without padding, and with the text after "=" ignored.
  std::string unpadded = base64(key_bytes(16, 4));
  ASSERT_EQ(unpadded.back(), '=');
  EXPECT_EQ(keys_of("2022-blake3-aes-128-gcm", unpadded.substr(0, unpadded.find('='))).user_key, key_bytes(16, 4));
}

TEST(SsKeys, TwentyTwentyTwoKeyErrors) {
  std::string key16 = base64(key_bytes(16, 5)), key32 = base64(key_bytes(32, 6));
  struct Case {
    std::string method, password, error;
  };
  const Case cases[] = {
      {"2022-blake3-aes-256-gcm", "not a key!", "2022 加密方式的密码必须是 base64 编码的密钥"},
      {"2022-blake3-aes-256-gcm", key32 + ":" + "a", "2022 加密方式的密码必须是 base64 编码的密钥"},
      {"2022-blake3-aes-128-gcm", key32,
       "2022 加密方式的密码必须是 base64 编码的 16 字节密钥（当前为 32 字节），可用 openssl rand -base64 16 生成"},
      {"2022-blake3-aes-256-gcm", key16 + ":" + key32,
       "2022 加密方式的密码必须是 base64 编码的 32 字节密钥（当前为 16 字节），可用 openssl rand -base64 32 生成"},
      {"2022-blake3-chacha20-poly1305", key32 + ":" + key32, "chacha 系列的 2022 加密不支持多用户（iPSK:uPSK）格式"},
  };
  for (const auto& c : cases) {
    auto keys = ss_keys(c.method, c.password);
    ASSERT_FALSE(keys) << c.method << " " << c.password;
    EXPECT_EQ(keys.error(), c.error) << c.method << " " << c.password;
  }
}

TEST(SsCipherState, KeyLengthIsChecked) {
  struct Case {
    SsCipher cipher;
    size_t length;
    std::string error;
  };
  const Case cases[] = {
      {SsCipher::kAes128Gcm, 32, "AES-128 密钥长度错误：32 字节，应为 16 字节"},
      {SsCipher::kAes256Gcm, 16, "AES-256 密钥长度错误：16 字节，应为 32 字节"},
      {SsCipher::kChaCha20Poly1305, 31, "ChaCha20 密钥长度错误：31 字节，应为 32 字节"},
  };
  for (const auto& c : cases) EXPECT_EQ(SsCipherState::create(c.cipher, std::string(c.length, 'k')).error(), c.error);
}

// The nonce is a little-endian counter: message n opens with OpenSSL alone
// under nonce n, the carry into the second byte included.
TEST(SsCipherState, NonceCountsUpLittleEndian) {
  std::string key(32, '\x07');
  auto cipher = SsCipherState::create(SsCipher::kAes256Gcm, key);
  ASSERT_TRUE(cipher);
  std::vector<std::string> sealed(257);
  for (auto& message : sealed) cipher->seal("payload", message);
  for (size_t n : {size_t{0}, size_t{1}, size_t{256}}) {
    unsigned char nonce[12] = {static_cast<unsigned char>(n & 0xFF), static_cast<unsigned char>(n >> 8)};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    auto* data = reinterpret_cast<unsigned char*>(sealed[n].data());
    unsigned char plain[7];
    int written = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), nonce),
              1);
    EVP_DecryptUpdate(context.get(), plain, &written, data, 7);
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, 16, data + 7);
    EXPECT_EQ(EVP_DecryptFinal_ex(context.get(), plain + written, &written), 1) << "message " << n;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 7), "payload");
  }
  // The opening side, in place and into a string, follows the same count.
  auto opener = SsCipherState::create(SsCipher::kAes256Gcm, key);
  std::string first = sealed[0], out;
  ASSERT_TRUE(opener->open_in_place(first.data(), first.size()));
  EXPECT_EQ(first.substr(0, 7), "payload");
  EXPECT_TRUE(opener->open(sealed[1], out));
  EXPECT_FALSE(opener->open(sealed[1], out));  // nonce 2 now
  EXPECT_EQ(out, "payload");
}

// ---- the request ----

TEST(SsSender, AeadRequestIsSaltAddressThenChunks) {
  struct Case {
    std::string method;
    size_t size;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {"aes-256-gcm", 0x3FFF, {0x3FFF}},
      {"aes-128-gcm", 0x4000, {0x3FFF, 1}},
      {"chacha20-ietf-poly1305", 3 * 0x3FFF + 5, {0x3FFF, 0x3FFF, 0x3FFF, 5}},
      {"2022-blake3-aes-128-gcm", 0xFFFF, {0xFFFF}},
      {"2022-blake3-aes-256-gcm", 0x10000, {0xFFFF, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.size));
    bool is_2022 = c.method.starts_with("2022");
    SsKeys keys = keys_of(c.method, is_2022 ? base64(key_bytes(c.method.find("128") != std::string::npos ? 16 : 32, 9))
                                            : "secret");
    std::string wire;
    auto sender = SsSender::open(keys, "example.com", 443, wire);
    ASSERT_TRUE(sender) << sender.error();
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    sender->seal(data, wire);
    Request request = read_request(keys, wire);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(request.salt, sender->salt());
    std::string address = encode_target("example.com", 443);
    if (!is_2022) {
      ASSERT_FALSE(request.chunks.empty());
      EXPECT_EQ(request.chunks.front(), address);
      request.chunks.erase(request.chunks.begin());
    } else {
      EXPECT_EQ(request.variable.substr(0, address.size()), address);
    }
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& chunk : request.chunks) {
      sizes.push_back(chunk.size());
      joined += chunk;
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_TRUE(joined == data);
  }
}

TEST(SsSender, SaltsNeverRepeat) {
  SsKeys keys = keys_of("aes-128-gcm", "secret");
  std::set<std::string> salts;
  for (int i = 0; i < 1000; ++i) {
    std::string wire;
    auto sender = SsSender::open(keys, "10.0.0.1", 80, wire);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->salt().size(), 16u);
    salts.insert(sender->salt());
  }
  EXPECT_EQ(salts.size(), 1000u);
}

TEST(SsSender, TwentyTwentyTwoHeaderLayoutAndPadding) {
  SsKeys keys = keys_of("2022-blake3-aes-256-gcm", base64(key_bytes(32, 11)));
  std::string address = encode_target("[::1]", 8080);
  ASSERT_EQ(address.size(), 19u);
  std::set<size_t> paddings;
  for (int i = 0; i < 200; ++i) {
    std::string wire;
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(SsSender::open(keys, "[::1]", 8080, wire));
    auto after = std::chrono::system_clock::now();
    Request request = read_request(keys, wire);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(request.chunks.empty());
    ASSERT_EQ(request.fixed.size(), 11u);
    EXPECT_EQ(request.fixed[0], 0);
    std::uint64_t seconds = 0;
    for (int b = 1; b <= 8; ++b) seconds = seconds << 8 | static_cast<unsigned char>(request.fixed[b]);
    auto unix_seconds = [](auto t) {
      return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(static_cast<long long>(seconds), unix_seconds(before));
    EXPECT_LE(static_cast<long long>(seconds), unix_seconds(after));
    EXPECT_EQ(u16_at(request.fixed, 9), request.variable.size());
    EXPECT_EQ(request.variable.substr(0, address.size()), address);
    size_t padding = u16_at(request.variable, address.size());
    EXPECT_GE(padding, 1u);
    EXPECT_LE(padding, 900u);
    EXPECT_EQ(request.variable.size(), address.size() + 2 + padding);
    paddings.insert(padding);
  }
  EXPECT_GT(paddings.size(), 50u);  // random, not a constant
}

TEST(SsSender, IdentityHeadersNameTheNextKey) {
  for (size_t length : {size_t{16}, size_t{32}}) {
    std::string i1 = key_bytes(length, 21), i2 = key_bytes(length, 22), user = key_bytes(length, 23);
    std::string method = length == 16 ? "2022-blake3-aes-128-gcm" : "2022-blake3-aes-256-gcm";
    SsKeys keys = keys_of(method, base64(i1) + ":" + base64(i2) + ":" + base64(user));
    std::string wire;
    auto sender = SsSender::open(keys, "example.org", 53, wire);
    ASSERT_TRUE(sender) << sender.error();
    Request request = read_request(keys, wire);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(request.identity_headers.size(), 2u);
    const std::string* next[] = {&i2, &user};
    const std::string* identity[] = {&i1, &i2};
    for (size_t i = 0; i < 2; ++i) {
      std::string identity_subkey =
          blake3_derive_key("shadowsocks 2022 identity subkey", *identity[i] + sender->salt(), length);
      std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                              &EVP_CIPHER_CTX_free);
      unsigned char plain[32];
      int written = 0;
      EVP_DecryptInit_ex(context.get(), length == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(identity_subkey.data()), nullptr);
      EVP_CIPHER_CTX_set_padding(context.get(), 0);
      EVP_DecryptUpdate(context.get(), plain, &written,
                        reinterpret_cast<const unsigned char*>(request.identity_headers[i].data()), 16);
      ASSERT_EQ(written, 16);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 16), blake3_hash(*next[i]).substr(0, 16))
          << "header " << i << " of " << method;
    }
  }
}

// ---- the response ----

const std::vector<std::string>& response_chunks() {
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> made = {"hello", "", std::string(0x3FFF, 'x'), "world"};
    for (size_t i = 0; i < made[2].size(); ++i) made[2][i] = static_cast<char>(i * 13);
    return made;
  }();
  return chunks;
}

std::string joined_response() {
  std::string joined;
  for (const auto& chunk : response_chunks()) joined += chunk;
  return joined;
}

class SsReceiving : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    bool is_2022 = GetParam().starts_with("2022");
    keys_ = keys_of(GetParam(), is_2022 ? base64(key_bytes(GetParam().find("128") != std::string::npos ? 16 : 32, 31))
                                        : "server password");
    request_salt_ = ss_random_bytes(keys_.method.key_length);
  }
  SsReceiver receiver() const { return SsReceiver(keys_, request_salt_); }
  std::string answer(ResponseOptions options = {}) const {
    return response(keys_, request_salt_, response_chunks(), std::move(options));
  }
  // The offsets where a message of the response ends.
  std::set<size_t> boundaries() const {
    std::set<size_t> ends = {0, keys_.method.key_length};
    size_t at = keys_.method.key_length;
    size_t first = 0;
    if (keys_.method.family == SsFamily::k2022) {
      at += 1 + 8 + request_salt_.size() + 2 + kTag + response_chunks()[0].size() + kTag;
      ends.insert(at);
      first = 1;
    }
    for (size_t i = first; i < response_chunks().size(); ++i) {
      at += 2 + kTag + response_chunks()[i].size() + kTag;
      ends.insert(at);
    }
    return ends;
  }

  SsKeys keys_;
  std::string request_salt_;
};

TEST_P(SsReceiving, SamePlaintextHoweverTheBytesArrive) {
  std::string wire = answer();
  std::string whole, bytewise;
  SsReceiver all = receiver();
  ASSERT_TRUE(all.feed(wire, whole));
  EXPECT_TRUE(all.finish());
  EXPECT_EQ(all.buffered(), 0u);
  SsReceiver single = receiver();
  for (char byte : wire) ASSERT_TRUE(single.feed(std::string_view(&byte, 1), bytewise));
  EXPECT_TRUE(single.finish());
  EXPECT_TRUE(whole == joined_response());
  EXPECT_TRUE(bytewise == joined_response());
}

TEST_P(SsReceiving, EndIsFineBetweenChunksOnly) {
  std::string wire = answer();
  std::set<size_t> ends = boundaries();
  ASSERT_EQ(*ends.rbegin(), wire.size());
  // Every cut near a message end, and all of the first few hundred bytes
  // (the 2022 header's end among them, where the first chunk is still owed).
  std::set<size_t> cuts;
  for (size_t at = 0; at <= std::min(wire.size(), keys_.method.key_length + 300); ++at) cuts.insert(at);
  for (size_t end : ends)
    for (size_t at = end >= 40 ? end - 40 : 0; at <= std::min(wire.size(), end + 40); ++at) cuts.insert(at);
  for (size_t cut : cuts) {
    SsReceiver r = receiver();
    std::string out;
    ASSERT_TRUE(r.feed(std::string_view(wire).substr(0, cut), out));
    auto end = r.finish();
    if (ends.contains(cut)) {
      EXPECT_TRUE(end) << "cut at " << cut;
    } else {
      ASSERT_FALSE(end) << "cut at " << cut;
      EXPECT_EQ(end.error(), kSsUnexpectedEnd) << "cut at " << cut;
    }
  }
}

TEST_P(SsReceiving, ForeignKeyFailsAndStaysFailed) {
  SsKeys other = keys_.method.family == SsFamily::kAead
                     ? keys_of(GetParam(), "another password")
                     : keys_of(GetParam(), base64(key_bytes(keys_.method.key_length, 77)));
  std::string wire = response(other, request_salt_, response_chunks());
  SsReceiver r = receiver();
  std::string out;
  auto status = r.feed(wire, out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kDecryptFailed);
  EXPECT_EQ(out, "");
  EXPECT_EQ(r.feed("more", out).error(), kDecryptFailed);
  EXPECT_EQ(r.finish().error(), kDecryptFailed);
}

TEST_P(SsReceiving, AFlippedByteFailsTheTag) {
  size_t salt = keys_.method.key_length;
  // For AEAD: the first length's ciphertext and tag, then the payload's.
  // For 2022: the header's ciphertext and tag, then the first payload's.
  size_t head = keys_.method.family == SsFamily::kAead ? 2 : 1 + 8 + request_salt_.size() + 2;
  size_t first_payload = response_chunks()[0].size();
  struct Flip {
    std::string what;
    size_t at;
  };
  const Flip flips[] = {
      {"salt", 0},
      {"length", salt},
      {"length tag", salt + head + 3},
      {"payload", salt + head + kTag + 1},
      {"payload tag", salt + head + kTag + first_payload + 15},
      {"later length", salt + head + kTag + first_payload + kTag + 1},
  };
  for (const auto& flip : flips) {
    std::string wire = answer();
    wire[flip.at] ^= 0x20;
    SsReceiver r = receiver();
    std::string out;
    auto status = r.feed(wire, out);
    ASSERT_FALSE(status) << flip.what;
    EXPECT_EQ(status.error(), kDecryptFailed) << flip.what;
    // Only what came before the flipped message is handed on.
    EXPECT_TRUE(joined_response().starts_with(out)) << flip.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, SsReceiving,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST(SsReceiver, TwentyTwentyTwoResponseHeaderIsChecked) {
  SsKeys keys = keys_of("2022-blake3-aes-256-gcm", base64(key_bytes(32, 41)));
  std::string request_salt = ss_random_bytes(32);
  struct Case {
    std::string what;
    ResponseOptions options;
    std::string error;
  };
  std::string other_salt = request_salt;
  other_salt[31] ^= 1;
  const Case cases[] = {
      {"request type", {0, ""}, "Shadowsocks 2022 响应类型错误"},
      {"unknown type", {2, ""}, "Shadowsocks 2022 响应类型错误"},
      {"another salt", {1, other_salt}, "Shadowsocks 2022 响应校验失败"},
  };
  for (const auto& c : cases) {
    SsReceiver r(keys, request_salt);
    std::string out;
    auto status = r.feed(response(keys, request_salt, {"data"}, c.options), out);
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
    EXPECT_EQ(out, "") << c.what;
  }
  // With the request's salt the same answer is read.
  SsReceiver r(keys, request_salt);
  std::string out;
  ASSERT_TRUE(r.feed(response(keys, request_salt, {"data", "more"}), out));
  EXPECT_EQ(out, "datamore");
}

TEST(SsReceiver, AeadLengthKeepsItsLowFourteenBits) {
  SsKeys keys = keys_of("aes-256-gcm", "bits");
  std::string salt = ss_random_bytes(32);
  SsCipherState cipher = cipher_for(keys, salt);
  std::string wire = salt;
  cipher.seal(u16(0xC000 | 3), wire);  // the top two bits are not part of the length
  cipher.seal("abc", wire);
  SsReceiver r(keys, "");
  std::string out;
  ASSERT_TRUE(r.feed(wire, out));
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(r.finish());
}

}  // namespace
}  // namespace talvi::proxy
