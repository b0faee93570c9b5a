// A loopback Shadowsocks 2022 server for tests (TCP only, with multi-user
// identity headers), written from the protocol's description alone so that a
// misreading in the client is not mirrored here. Also the pure pieces it is
// made of: the request decoder and the response sealer.
//
// Request (client → server):
//   +--------+-----------------+------------------------+-----------------------------+----
//   | salt   | identity header | [type|time|vlen] + tag | [addr|port|plen|pad] + tag  | [len]+tag [data]+tag ...
//   | keylen | 16 per key      | 1 + 8 + 2 + 16         | vlen + 16                   | 2 + 16    n + 16
//   +--------+-----------------+------------------------+-----------------------------+----
//   type 0 (client stream); time UNIX seconds u64 BE; vlen, port, plen, len u16 BE;
//   addr 01 + IPv4 (4) | 04 + IPv6 (16) | 03 + length (1) + name. Bytes of the
//   variable header after the padding, if any, are the first payload.
//
// Response (server → client):
//   +--------+-----------------------------------+-------------+----
//   | salt   | [type|time|request salt|len] + tag | [data]+tag  | [len]+tag [data]+tag ...
//   | keylen | 1 + 8 + keylen + 2 + 16            | len + 16    | 2 + 16    n + 16
//   +--------+-----------------------------------+-------------+----
//   type 1 (server stream); the first chunk has no length message of its own.
//
// Keys (keylen 16 for aes-128-gcm, 32 for aes-256-gcm and chacha20-poly1305):
//   session subkey  = BLAKE3 derive_key("shadowsocks 2022 session subkey", user key ‖ salt)
//   identity subkey = BLAKE3 derive_key("shadowsocks 2022 identity subkey", identity key ‖ salt)
//   identity header = AES-ECB(identity subkey, BLAKE3(next key in the chain)[0..16]),
//                     the last identity key's next key being the user key (AES methods only).
// Every sealed message: AEAD under the direction's session subkey, 12-byte
// nonce = little-endian counter from 0, advanced after each seal or open; tag 16.
//
// The server refuses (closes without sending a byte) a request whose time is
// more than 30 s from its clock or whose salt it saw in the last 60 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvi::test {

enum class Ss2022Aead { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

struct Ss2022Method {
  std::string_view name;
  Ss2022Aead aead;
  size_t key_length;  // also the salt length
};

// The method called `name` exactly, or nothing.
std::optional<Ss2022Method> ss2022_method(std::string_view name);

// The raw keys of one server.
struct Ss2022Keys {
  Ss2022Method method;
  std::vector<std::string> identity_keys;  // in chain order; the last one leads to `users`
  std::vector<std::string> users;          // user keys; without identity keys only users[0] counts

  // Throws std::invalid_argument for an unknown method, a key that is not
  // Base64 or has the wrong length, no user key, or identity keys with
  // ChaCha20-Poly1305.
  static Ss2022Keys from_base64(std::string_view method, const std::vector<std::string>& identity_keys_b64,
                                const std::vector<std::string>& user_keys_b64);
};

// What a request header said.
struct Ss2022Request {
  std::string salt;
  size_t user = 0;  // index into Ss2022Keys::users
  std::uint64_t time = 0;
  std::string host;  // dotted IPv4, IPv6 text without brackets, or the name
  std::uint16_t port = 0;
  size_t padding = 0;  // the padding length the client chose
};

// Reads one request stream from whatever bytes have arrived (any split).
// Pure: no clock, no salt pool; the caller checks `time` and `salt`.
// Owned and used by one thread.
class Ss2022RequestDecoder {
 public:
  enum class State {
    kNeedMore,  // the header is not complete yet
    kStream,    // the header is read; payload flows
    kBad,       // a tag failed, a wrong type byte, an unknown user or a bad address
  };

  explicit Ss2022RequestDecoder(Ss2022Keys keys);
  Ss2022RequestDecoder(Ss2022RequestDecoder&&) noexcept;
  ~Ss2022RequestDecoder();

  // Takes more bytes and appends every payload byte they complete to
  // `payload`. Once kBad, stays kBad.
  State feed(std::string_view bytes, std::string& payload);
  State state() const;
  // Valid from kStream on.
  const Ss2022Request& request() const;
  // Why the state is kBad, for a test's failure message.
  const std::string& error() const;
  // True between chunks with nothing left over (a clean place for the stream to end).
  bool at_boundary() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Deliberate faults of the response header, so the client's checks can be seen.
struct Ss2022ResponseFaults {
  bool wrong_salt = false;  // echo the request salt with its first byte changed
  bool wrong_type = false;  // type byte 0 instead of 1
};

// Seals one response stream. The first seal() writes the salt, the header
// and the first chunk (which may be empty); later ones write normal chunks.
// Data longer than 0xFFFF is split. Owned and used by one thread.
class Ss2022ResponseSealer {
 public:
  Ss2022ResponseSealer(const Ss2022Method& method, std::string_view user_key, std::string server_salt,
                       std::string request_salt, std::uint64_t time, Ss2022ResponseFaults faults = {});
  Ss2022ResponseSealer(Ss2022ResponseSealer&&) noexcept;
  ~Ss2022ResponseSealer();

  void seal(std::string_view data, std::string& out);
  bool header_sent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole response for fixed salts and time: the first payload in the
// header's chunk, each further one as a normal chunk.
std::string ss2022_seal_response(const Ss2022Method& method, std::string_view user_key, std::string_view server_salt,
                                 std::string_view request_salt, std::uint64_t time,
                                 const std::vector<std::string>& payloads);

// The server. Listens on 127.0.0.1 (port chosen by the kernel); one accept
// thread and one thread per connection. After a request's header it connects
// to the target over TCP, sends the payload there and relays both ways. If
// the target says nothing within kFirstPayloadWait, the response header goes
// out with an empty first chunk. Every public member may be called from any
// thread; the destructor closes every connection and joins every thread.
class Ss2022Server {
 public:
  static constexpr std::chrono::milliseconds kFirstPayloadWait{50};

  struct Options {
    std::string method;
    std::string key_b64;                           // the user key (PSK)
    std::vector<std::string> identity_keys_b64;    // iPSK chain, AES methods only
    std::vector<std::string> other_user_keys_b64;  // more users behind the identity key
    bool wrong_salt = false;                       // see Ss2022ResponseFaults
    bool wrong_type = false;
    std::optional<std::uint64_t> now_for_tests;          // the UNIX time requests are checked against
    std::optional<std::uint16_t> target_port_for_tests;  // reach every target at 127.0.0.1:this
  };

  // Throws std::invalid_argument for bad options (see Ss2022Keys) and
  // std::runtime_error when it cannot listen.
  explicit Ss2022Server(Options options);
  ~Ss2022Server();
  Ss2022Server(const Ss2022Server&) = delete;
  Ss2022Server& operator=(const Ss2022Server&) = delete;

  std::uint16_t port() const;
  // For each request that passed every check, in arrival order.
  std::vector<int> paddings() const;
  std::vector<std::string> targets() const;  // "host:port", IPv6 in brackets
  std::vector<std::size_t> users() const;    // 0 = key_b64, 1.. = other_user_keys_b64
  // Requests refused: a salt seen in the last 60 s, a time more than 30 s
  // off, or a header that did not decode or a target that could not be
  // reached (see last_error()).
  int replays_refused() const;
  int timestamps_refused() const;
  int bad_requests() const;
  std::string last_error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What came back on one raw connection.
struct Ss2022RawReply {
  std::string bytes;
  bool closed = false;  // the server closed the connection (or reset it)
};

// Connects to 127.0.0.1:port, sends `bytes` and reads until the server
// closes or `wait` passes. For requests made elsewhere (a fixture, a
// replay). Throws std::runtime_error when it cannot connect.
Ss2022RawReply ss2022_send_raw(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds wait);

}  // namespace talvi::test
