#include "support/ss2022_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/socket.h"
#include "store/attachments.h"

namespace talvi::test {

namespace {

constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
constexpr size_t kTag = 16;
constexpr size_t kNonce = 12;
constexpr size_t kIdentityHeader = 16;
constexpr size_t kFixedRequestHeader = 1 + 8 + 2;
constexpr size_t kMaxChunk = 0xFFFF;
constexpr std::uint64_t kMaxClockSkew = 30;                // seconds either way
constexpr std::chrono::seconds kSaltMemory{60};            // how long a salt stays refused
constexpr std::chrono::milliseconds kTargetTimeout{3000};  // connecting to a loopback target

constexpr Ss2022Method kMethods[] = {
    {"2022-blake3-aes-128-gcm", Ss2022Aead::kAes128Gcm, 16},
    {"2022-blake3-aes-256-gcm", Ss2022Aead::kAes256Gcm, 32},
    {"2022-blake3-chacha20-poly1305", Ss2022Aead::kChaCha20Poly1305, 32},
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) throw std::runtime_error("ss2022: EVP_CIPHER_CTX_new failed");
  return context;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

void put_u16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

unsigned get_u16(std::string_view in, size_t at) {
  return (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
}

std::uint64_t get_u64(std::string_view in, size_t at) {
  std::uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

std::string session_subkey(const Ss2022Method& method, std::string_view key, std::string_view salt) {
  return blake3_derive_key(kSessionContext, std::string(key) + std::string(salt), method.key_length);
}

// One direction's AEAD: a session subkey and its counter nonce. Not
// thread-safe; owned by one decoder or sealer.
class Aead {
 public:
  Aead(Ss2022Aead kind, std::string key) : key_(std::move(key)) {
    switch (kind) {
      case Ss2022Aead::kAes128Gcm:
        cipher_ = EVP_aes_128_gcm();
        break;
      case Ss2022Aead::kAes256Gcm:
        cipher_ = EVP_aes_256_gcm();
        break;
      case Ss2022Aead::kChaCha20Poly1305:
        cipher_ = EVP_chacha20_poly1305();
        break;
    }
    if (key_.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher_)))
      throw std::invalid_argument("ss2022: session key of the wrong length");
  }

  void seal(std::string_view plain, std::string& out) {
    auto context = new_context();
    auto nonce = next_nonce();
    int length = 0;
    size_t at = out.size();
    out.resize(at + plain.size() + kTag);
    auto* target = reinterpret_cast<unsigned char*>(out.data() + at);
    if (EVP_EncryptInit_ex(context.get(), cipher_, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonce, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key_), nonce.data()) != 1 ||
        (!plain.empty() &&
         EVP_EncryptUpdate(context.get(), target, &length, bytes_of(plain), static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), target + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kTag, target + plain.size()) != 1)
      throw std::runtime_error("ss2022: sealing failed");
  }

  // Appends the plaintext of `sealed` (ciphertext + tag) to `out`; false when the tag fails.
  bool open(std::string_view sealed, std::string& out) {
    if (sealed.size() < kTag) return false;
    auto context = new_context();
    auto nonce = next_nonce();
    size_t plain_size = sealed.size() - kTag;
    std::string plain(plain_size, '\0');
    std::string tag(sealed.substr(plain_size));
    auto* target = reinterpret_cast<unsigned char*>(plain.data());
    int length = 0;
    if (EVP_DecryptInit_ex(context.get(), cipher_, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonce, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key_), nonce.data()) != 1)
      throw std::runtime_error("ss2022: opening failed");
    if (plain_size > 0 &&
        EVP_DecryptUpdate(context.get(), target, &length, bytes_of(sealed), static_cast<int>(plain_size)) != 1)
      return false;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) != 1) return false;
    if (EVP_DecryptFinal_ex(context.get(), target + length, &length) != 1) return false;
    out += plain;
    return true;
  }

 private:
  std::array<unsigned char, kNonce> next_nonce() {
    std::array<unsigned char, kNonce> nonce{};
    std::uint64_t counter = counter_++;
    for (size_t i = 0; i < 8; ++i) nonce[i] = static_cast<unsigned char>((counter >> (8 * i)) & 0xFF);
    return nonce;
  }

  const EVP_CIPHER* cipher_ = nullptr;
  std::string key_;
  std::uint64_t counter_ = 0;
};

// One 16-byte block through AES-ECB under `key` (16 or 32 bytes), without padding.
std::string aes_ecb_decrypt_block(std::string_view key, std::string_view block) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  auto context = new_context();
  std::string plain(32, '\0');
  int length = 0;
  int final_length = 0;
  auto* target = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptInit_ex(context.get(), cipher, nullptr, bytes_of(key), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_DecryptUpdate(context.get(), target, &length, bytes_of(block), static_cast<int>(block.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), target + length, &final_length) != 1)
    throw std::runtime_error("ss2022: AES-ECB failed");
  plain.resize(static_cast<size_t>(length + final_length));
  return plain;
}

std::string decode_key(std::string_view text, const Ss2022Method& method, std::string_view what) {
  auto key = base64_decode(text);
  if (!key) throw std::invalid_argument("ss2022: " + std::string(what) + " is not Base64: " + std::string(text));
  if (key->size() != method.key_length)
    throw std::invalid_argument("ss2022: " + std::string(what) + " has " + std::to_string(key->size()) +
                                " bytes, the method needs " + std::to_string(method.key_length));
  return *key;
}

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("ss2022: RAND_bytes failed");
  return bytes;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::optional<Ss2022Method> ss2022_method(std::string_view name) {
  for (const auto& method : kMethods)
    if (method.name == name) return method;
  return std::nullopt;
}

Ss2022Keys Ss2022Keys::from_base64(std::string_view method_name, const std::vector<std::string>& identity_keys_b64,
                                   const std::vector<std::string>& user_keys_b64) {
  auto method = ss2022_method(method_name);
  if (!method) throw std::invalid_argument("ss2022: unknown method " + std::string(method_name));
  if (!identity_keys_b64.empty() && method->aead == Ss2022Aead::kChaCha20Poly1305)
    throw std::invalid_argument("ss2022: identity keys need an AES method");
  if (user_keys_b64.empty()) throw std::invalid_argument("ss2022: no user key");
  Ss2022Keys keys{*method, {}, {}};
  for (const auto& text : identity_keys_b64) keys.identity_keys.push_back(decode_key(text, *method, "identity key"));
  for (const auto& text : user_keys_b64) keys.users.push_back(decode_key(text, *method, "user key"));
  return keys;
}

// ---- Request decoder ---------------------------------------------

struct Ss2022RequestDecoder::Impl {
  enum class Step { kSalt, kIdentity, kFixedHeader, kVariableHeader, kLength, kChunk, kBad };

  Ss2022Keys keys;
  Step step = Step::kSalt;
  std::string buffer;  // received bytes not yet consumed, from `offset` on
  size_t offset = 0;
  size_t identity_index = 0;
  size_t awaited = 0;  // sealed size of the variable header or the next chunk
  std::optional<Aead> aead;
  Ss2022Request request;
  std::string error;

  State state() const {
    if (step == Step::kBad) return State::kBad;
    return step == Step::kLength || step == Step::kChunk ? State::kStream : State::kNeedMore;
  }

  State fail(std::string why) {
    step = Step::kBad;
    error = std::move(why);
    return State::kBad;
  }

  // The next `size` bytes, or nothing when they have not all arrived.
  std::optional<std::string_view> take(size_t size) {
    if (buffer.size() - offset < size) return std::nullopt;
    std::string_view taken = std::string_view(buffer).substr(offset, size);
    offset += size;
    return taken;
  }

  State read_identity(std::string_view header) {
    const std::string& identity_key = keys.identity_keys[identity_index];
    std::string subkey = blake3_derive_key(kIdentityContext, identity_key + request.salt, keys.method.key_length);
    std::string named = aes_ecb_decrypt_block(subkey, header);
    ++identity_index;
    if (identity_index < keys.identity_keys.size()) {
      if (named != blake3_hash(keys.identity_keys[identity_index], 16))
        return fail("identity header " + std::to_string(identity_index) + " does not name the next identity key");
      return State::kNeedMore;
    }
    for (size_t user = 0; user < keys.users.size(); ++user)
      if (named == blake3_hash(keys.users[user], 16)) {
        request.user = user;
        aead.emplace(keys.method.aead, session_subkey(keys.method, keys.users[user], request.salt));
        step = Step::kFixedHeader;
        return State::kNeedMore;
      }
    return fail("identity header names no user of this server");
  }

  State read_fixed_header(std::string_view sealed) {
    std::string header;
    if (!aead->open(sealed, header)) return fail("fixed header does not open (wrong key or tampered)");
    if (header[0] != 0) return fail("fixed header type " + std::to_string(static_cast<unsigned char>(header[0])));
    request.time = get_u64(header, 1);
    size_t length = get_u16(header, 9);
    if (length == 0) return fail("variable header of length 0");
    awaited = length + kTag;
    step = Step::kVariableHeader;
    return State::kNeedMore;
  }

  State read_variable_header(std::string_view sealed, std::string& payload) {
    std::string header;
    if (!aead->open(sealed, header)) return fail("variable header does not open");
    size_t at = 1;
    auto has = [&](size_t count) { return header.size() >= at + count; };
    switch (static_cast<unsigned char>(header[0])) {
      case 1: {
        if (!has(4)) return fail("IPv4 address cut short");
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, header.data() + at, text, sizeof text);
        request.host = text;
        at += 4;
        break;
      }
      case 4: {
        if (!has(16)) return fail("IPv6 address cut short");
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, header.data() + at, text, sizeof text);
        request.host = text;
        at += 16;
        break;
      }
      case 3: {
        if (!has(1)) return fail("name length missing");
        size_t length = static_cast<unsigned char>(header[at++]);
        if (length == 0 || !has(length)) return fail("name cut short");
        request.host = header.substr(at, length);
        at += length;
        break;
      }
      default:
        return fail("address type " + std::to_string(static_cast<unsigned char>(header[0])));
    }
    if (!has(4)) return fail("port or padding length missing");
    request.port = static_cast<std::uint16_t>(get_u16(header, at));
    request.padding = get_u16(header, at + 2);
    at += 4;
    if (!has(request.padding)) return fail("padding cut short");
    at += request.padding;
    payload.append(header, at);  // a client may put its first payload here
    step = Step::kLength;
    return State::kStream;
  }

  State feed(std::string_view bytes, std::string& payload) {
    if (step == Step::kBad) return State::kBad;
    buffer.append(bytes);
    for (;;) {
      State now = State::kNeedMore;
      switch (step) {
        case Step::kSalt: {
          auto salt = take(keys.method.key_length);
          if (!salt) break;
          request.salt = std::string(*salt);
          if (keys.identity_keys.empty()) {
            aead.emplace(keys.method.aead, session_subkey(keys.method, keys.users[0], request.salt));
            step = Step::kFixedHeader;
          } else {
            step = Step::kIdentity;
          }
          continue;
        }
        case Step::kIdentity: {
          auto header = take(kIdentityHeader);
          if (!header) break;
          now = read_identity(*header);
          if (now == State::kBad) return now;
          continue;
        }
        case Step::kFixedHeader: {
          auto sealed = take(kFixedRequestHeader + kTag);
          if (!sealed) break;
          if (read_fixed_header(*sealed) == State::kBad) return State::kBad;
          continue;
        }
        case Step::kVariableHeader: {
          auto sealed = take(awaited);
          if (!sealed) break;
          if (read_variable_header(*sealed, payload) == State::kBad) return State::kBad;
          continue;
        }
        case Step::kLength: {
          auto sealed = take(2 + kTag);
          if (!sealed) break;
          std::string length;
          if (!aead->open(*sealed, length)) return fail("chunk length does not open");
          awaited = get_u16(length, 0) + kTag;
          step = Step::kChunk;
          continue;
        }
        case Step::kChunk: {
          auto sealed = take(awaited);
          if (!sealed) break;
          if (!aead->open(*sealed, payload)) return fail("chunk does not open");
          step = Step::kLength;
          continue;
        }
        case Step::kBad:
          return State::kBad;
      }
      break;
    }
    // Keep the buffer from growing with consumed bytes.
    if (offset > 0) {
      buffer.erase(0, offset);
      offset = 0;
    }
    return state();
  }
};

Ss2022RequestDecoder::Ss2022RequestDecoder(Ss2022Keys keys) : impl_(std::make_unique<Impl>()) {
  impl_->keys = std::move(keys);
}
Ss2022RequestDecoder::Ss2022RequestDecoder(Ss2022RequestDecoder&&) noexcept = default;
Ss2022RequestDecoder::~Ss2022RequestDecoder() = default;

Ss2022RequestDecoder::State Ss2022RequestDecoder::feed(std::string_view bytes, std::string& payload) {
  return impl_->feed(bytes, payload);
}
Ss2022RequestDecoder::State Ss2022RequestDecoder::state() const { return impl_->state(); }
const Ss2022Request& Ss2022RequestDecoder::request() const { return impl_->request; }
const std::string& Ss2022RequestDecoder::error() const { return impl_->error; }
bool Ss2022RequestDecoder::at_boundary() const {
  return impl_->step == Impl::Step::kLength && impl_->buffer.size() == impl_->offset;
}

// ---- Response sealer ---------------------------------------------

struct Ss2022ResponseSealer::Impl {
  Aead aead;
  std::string server_salt;
  std::string request_salt;
  std::uint64_t time = 0;
  Ss2022ResponseFaults faults;
  bool header_sent = false;
};

Ss2022ResponseSealer::Ss2022ResponseSealer(const Ss2022Method& method, std::string_view user_key,
                                           std::string server_salt, std::string request_salt, std::uint64_t time,
                                           Ss2022ResponseFaults faults)
    : impl_(std::make_unique<Impl>(Impl{Aead(method.aead, session_subkey(method, user_key, server_salt)),
                                        std::move(server_salt), std::move(request_salt), time, faults})) {}
Ss2022ResponseSealer::Ss2022ResponseSealer(Ss2022ResponseSealer&&) noexcept = default;
Ss2022ResponseSealer::~Ss2022ResponseSealer() = default;

bool Ss2022ResponseSealer::header_sent() const { return impl_->header_sent; }

void Ss2022ResponseSealer::seal(std::string_view data, std::string& out) {
  Impl& s = *impl_;
  if (!s.header_sent) {
    std::string_view first = data.substr(0, std::min(data.size(), kMaxChunk));
    data.remove_prefix(first.size());
    std::string header;
    header.push_back(s.faults.wrong_type ? 0 : 1);
    put_u64(header, s.time);
    std::string echoed = s.request_salt;
    if (s.faults.wrong_salt && !echoed.empty()) echoed[0] = static_cast<char>(echoed[0] ^ 0x01);
    header += echoed;
    put_u16(header, static_cast<unsigned>(first.size()));
    out += s.server_salt;
    s.aead.seal(header, out);
    s.aead.seal(first, out);
    s.header_sent = true;
  }
  while (!data.empty()) {
    std::string_view chunk = data.substr(0, std::min(data.size(), kMaxChunk));
    data.remove_prefix(chunk.size());
    std::string length;
    put_u16(length, static_cast<unsigned>(chunk.size()));
    s.aead.seal(length, out);
    s.aead.seal(chunk, out);
  }
}

std::string ss2022_seal_response(const Ss2022Method& method, std::string_view user_key, std::string_view server_salt,
                                 std::string_view request_salt, std::uint64_t time,
                                 const std::vector<std::string>& payloads) {
  Ss2022ResponseSealer sealer(method, user_key, std::string(server_salt), std::string(request_salt), time);
  std::string out;
  if (payloads.empty()) sealer.seal("", out);
  for (const auto& payload : payloads) sealer.seal(payload, out);
  return out;
}

// ---- Server ------------------------------------------------------

struct Ss2022Server::Impl {
  struct Connection {
    Fd client;  // both closed only after the thread is joined
    Fd target;  // set by the connection thread under `mu`
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  Options options;
  Ss2022Keys keys;
  Listener listener;
  Fd wake;  // eventfd written once by the destructor; every poll watches it

  // Guards everything below. Never held across socket I/O.
  mutable std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> salts;  // the salt pool
  std::vector<int> paddings;
  std::vector<std::string> targets;
  std::vector<size_t> users;
  int replays = 0;
  int stale = 0;
  int bad = 0;
  std::string last_error;
  std::list<std::unique_ptr<Connection>> open;

  std::thread accept_thread;  // started last, joined first

  void accept_loop();
  void serve(Connection& connection);
  void relay(Connection& connection, Ss2022RequestDecoder& decoder, std::string payload);
  Fd connect_target(const Ss2022Request& request);

  void note_bad(std::string why) {
    std::lock_guard lock(mu);
    ++bad;
    last_error = std::move(why);
  }

  // Waits until `fd` is readable or the server stops; false for the latter.
  bool wait_readable(int fd) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }
};

namespace {

// Reads what is there: >0 bytes, 0 at the end, <0 on an error.
ssize_t receive(int fd, std::string& into) {
  char bytes[65536];
  for (;;) {
    ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) into.assign(bytes, static_cast<size_t>(got));
    return got;
  }
}

}  // namespace

void Ss2022Server::Impl::accept_loop() {
  for (;;) {
    if (!wait_readable(listener.fd.get())) return;
    int accepted = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) continue;
    std::list<std::unique_ptr<Connection>> done;
    {
      std::lock_guard lock(mu);
      for (auto it = open.begin(); it != open.end();) {
        auto next = std::next(it);
        if ((*it)->finished) done.splice(done.end(), open, it);
        it = next;
      }
      auto connection = std::make_unique<Connection>();
      connection->client.reset(accepted);
      Connection& started = *connection;
      open.push_back(std::move(connection));
      started.thread = std::thread([this, &started] { serve(started); });
    }
    for (auto& connection : done) connection->thread.join();
  }
}

Fd Ss2022Server::Impl::connect_target(const Ss2022Request& request) {
  std::string host = options.target_port_for_tests ? "127.0.0.1" : request.host;
  std::string port = std::to_string(options.target_port_for_tests.value_or(request.port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    note_bad("cannot resolve " + host + ": " + ::gai_strerror(error));
    return Fd();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    Fd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
    if (!fd.valid()) continue;
    set_socket_timeouts(fd.get(), kTargetTimeout, kTargetTimeout);
    if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0) {
      set_socket_timeouts(fd.get(), std::chrono::milliseconds(0), std::chrono::milliseconds(0));
      return fd;
    }
  }
  note_bad("cannot connect to " + host + ":" + port + ": " + errno_text(errno));
  return Fd();
}

void Ss2022Server::Impl::serve(Connection& connection) {
  int client = connection.client.get();
  auto finish = [&] {
    ::shutdown(client, SHUT_RDWR);
    connection.finished = true;
  };

  Ss2022RequestDecoder decoder(keys);
  std::string payload;
  std::string received;
  bool any = false;
  while (decoder.state() == Ss2022RequestDecoder::State::kNeedMore) {
    if (!wait_readable(client)) return finish();
    if (receive(client, received) <= 0) {
      if (any) note_bad("the connection ended inside the request header");
      return finish();
    }
    any = true;
    decoder.feed(received, payload);
  }
  if (decoder.state() == Ss2022RequestDecoder::State::kBad) {
    note_bad(decoder.error());
    return finish();
  }

  const Ss2022Request& request = decoder.request();
  std::uint64_t now = options.now_for_tests.value_or(unix_now());
  std::uint64_t skew = now > request.time ? now - request.time : request.time - now;
  {
    std::lock_guard lock(mu);
    if (skew > kMaxClockSkew) {
      ++stale;
      last_error = "request time " + std::to_string(request.time) + " is " + std::to_string(skew) + " s off";
      return finish();
    }
    auto clock = std::chrono::steady_clock::now();
    std::erase_if(salts, [&](const auto& entry) { return clock - entry.second > kSaltMemory; });
    if (!salts.emplace(request.salt, clock).second) {
      ++replays;
      last_error = "salt seen before: a replayed request";
      return finish();
    }
    paddings.push_back(static_cast<int>(request.padding));
    bool v6 = request.host.find(':') != std::string::npos;
    targets.push_back((v6 ? "[" + request.host + "]" : request.host) + ":" + std::to_string(request.port));
    users.push_back(request.user);
  }
  relay(connection, decoder, std::move(payload));
  finish();
}

void Ss2022Server::Impl::relay(Connection& connection, Ss2022RequestDecoder& decoder, std::string payload) {
  int client = connection.client.get();
  Fd target_fd = connect_target(decoder.request());
  if (!target_fd.valid()) return;
  int target = target_fd.get();
  {
    std::lock_guard lock(mu);
    connection.target = std::move(target_fd);
  }
  if (!payload.empty() && !send_all(target, payload)) return;

  const Ss2022Request& request = decoder.request();
  Ss2022ResponseSealer sealer(keys.method, keys.users[request.user], random_bytes(keys.method.key_length), request.salt,
                              options.now_for_tests.value_or(unix_now()),
                              Ss2022ResponseFaults{options.wrong_salt, options.wrong_type});
  auto header_deadline = std::chrono::steady_clock::now() + kFirstPayloadWait;
  auto send_response = [&](std::string_view data) {
    std::string out;
    sealer.seal(data, out);
    return out.empty() || send_all(client, out);
  };

  bool client_open = true;
  bool target_open = true;
  std::string received;
  while (client_open || target_open) {
    pollfd fds[3] = {
        {wake.get(), POLLIN, 0}, {client_open ? client : -1, POLLIN, 0}, {target_open ? target : -1, POLLIN, 0}};
    int timeout = -1;
    if (!sealer.header_sent()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (ready == 0) {  // the target is silent: the client still gets the header now
      if (!send_response("")) return;
      continue;
    }
    if (fds[1].revents != 0) {
      ssize_t got = receive(client, received);
      if (got <= 0) {
        client_open = false;
        ::shutdown(target, SHUT_WR);
      } else {
        std::string plain;
        if (decoder.feed(received, plain) == Ss2022RequestDecoder::State::kBad) {
          note_bad(decoder.error());
          return;
        }
        if (!plain.empty() && !send_all(target, plain)) return;
      }
    }
    if (fds[2].revents != 0) {
      ssize_t got = receive(target, received);
      if (got <= 0) {
        target_open = false;
        if (!sealer.header_sent() && !send_response("")) return;
        ::shutdown(client, SHUT_WR);
      } else if (!send_response(received)) {
        return;
      }
    }
  }
}

Ss2022Server::Ss2022Server(Options options) : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> users{options.key_b64};
  users.insert(users.end(), options.other_user_keys_b64.begin(), options.other_user_keys_b64.end());
  impl_->keys = Ss2022Keys::from_base64(options.method, options.identity_keys_b64, users);
  impl_->options = std::move(options);
  auto listener = listen_first_free("127.0.0.1", 0, 1);
  if (!listener) throw std::runtime_error("ss2022 server: " + listener.error());
  impl_->listener = std::move(*listener);
  impl_->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl_->wake.valid()) throw std::runtime_error("ss2022 server: eventfd: " + errno_text(errno));
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

Ss2022Server::~Ss2022Server() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->listener.fd.reset();

  // The accept thread is gone, so the list can only shrink now. Shutting the
  // sockets down frees a thread blocked in send().
  std::list<std::unique_ptr<Impl::Connection>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& connection : impl_->open) {
      ::shutdown(connection->client.get(), SHUT_RDWR);
      if (connection->target.valid()) ::shutdown(connection->target.get(), SHUT_RDWR);
    }
    all.swap(impl_->open);
  }
  for (auto& connection : all) connection->thread.join();
}

std::uint16_t Ss2022Server::port() const { return impl_->listener.port; }

std::vector<int> Ss2022Server::paddings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->paddings;
}

std::vector<std::string> Ss2022Server::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::vector<std::size_t> Ss2022Server::users() const {
  std::lock_guard lock(impl_->mu);
  return impl_->users;
}

int Ss2022Server::replays_refused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->replays;
}

int Ss2022Server::timestamps_refused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stale;
}

int Ss2022Server::bad_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bad;
}

std::string Ss2022Server::last_error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_error;
}

Ss2022RawReply ss2022_send_raw(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds wait) {
  auto fd = connect_loopback(port, std::chrono::milliseconds(3000));
  if (!fd) throw std::runtime_error("ss2022 raw: " + fd.error());
  Ss2022RawReply reply;
  if (!send_all(fd->get(), bytes)) {
    reply.closed = true;
    return reply;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string received;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return reply;
    pollfd entry{fd->get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return reply;
    ssize_t got = receive(fd->get(), received);
    if (got <= 0) {
      reply.closed = true;
      return reply;
    }
    reply.bytes += received;
  }
}

}  // namespace talvi::test
