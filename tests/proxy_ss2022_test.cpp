// Shadowsocks 2022 against a fixture made outside the C++ code
// (tests/fixtures/ss2022/make_fixture.py, with Python's cryptography and
// b3sum): the test server's decoder and sealer, the server on loopback
// (replays, the clock window, users behind an identity key), and the client
// stream of src/proxy/ss.h both against the fixture and against the server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/socket.h"
#include "proxy/ss.h"
#include "store/attachments.h"
#include "support/page_server.h"
#include "support/ss2022_server.h"

namespace talvi::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFixture =
    std::filesystem::path(TALVI_TESTS_DIR) / "fixtures" / "ss2022" / "fixture.json";

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

std::string from_base64(std::string_view text) { return base64_decode(text).value_or("not base64"); }

struct FixtureCase {
  std::string name;
  std::string method;
  std::string password;  // as a node gives it: "uPSK" or "iPSK:uPSK"
  std::string user_key_b64;
  std::vector<std::string> identity_keys_b64;
  std::uint64_t time = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string padding;
  std::string request_salt;
  std::string request_data;
  std::string request;
  std::string server_salt;
  std::vector<std::string> response_data;
  std::string response;
  Json derived;  // hex subkeys and, with an identity key, the header's pieces

  Ss2022Method method_info() const { return ss2022_method(method).value(); }
  Ss2022Keys keys() const { return Ss2022Keys::from_base64(method, identity_keys_b64, {user_key_b64}); }
  std::string derived_bytes(const char* name) const { return from_hex(derived.at(name).get<std::string>()); }
};

std::vector<FixtureCase> load_fixture() {
  auto text = read_file(kFixture);
  if (!text) return {};
  auto json = parse_json(*text);
  if (!json) return {};
  std::vector<FixtureCase> cases;
  for (const auto& item : (*json)["cases"]) {
    FixtureCase c;
    c.name = item["name"];
    c.method = item["method"];
    c.password = item["password"];
    c.user_key_b64 = item["user_key"];
    c.identity_keys_b64 = item["identity_keys"].get<std::vector<std::string>>();
    c.time = item["time"];
    c.host = item["host"];
    c.port = item["port"];
    c.padding = from_hex(item["padding"].get<std::string>());
    c.request_salt = from_hex(item["request_salt"].get<std::string>());
    c.request_data = item["request_data"];
    c.request = from_hex(item["request"].get<std::string>());
    c.server_salt = from_hex(item["server_salt"].get<std::string>());
    c.response_data = item["response_data"].get<std::vector<std::string>>();
    c.response = from_hex(item["response"].get<std::string>());
    c.derived = item["derived"];
    cases.push_back(std::move(c));
  }
  return cases;
}

const std::vector<FixtureCase>& fixture_cases() {
  static const std::vector<FixtureCase> cases = load_fixture();
  return cases;
}

// The fixture case with an identity key, for the tests that need only one.
const FixtureCase& identity_case() {
  for (const auto& c : fixture_cases())
    if (!c.identity_keys_b64.empty()) return c;
  throw std::runtime_error("no fixture case with an identity key in " + kFixture.string());
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& part : parts) all += part;
  return all;
}

// A page server answering "/" the same page for every request.
struct PageTarget {
  PageServer pages;
  PageTarget() { pages.serve("/", Page{200, {{"Content-Type", "text/plain"}}, "through ss2022"}); }
};

class Ss2022Fixture : public ::testing::TestWithParam<FixtureCase> {};

TEST(Ss2022FixtureFile, HasEveryMethodWithAndWithoutIdentity) {
  std::vector<std::string> names;
  for (const auto& c : fixture_cases()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"aes_128_gcm", "aes_128_gcm_identity", "aes_256_gcm",
                                             "aes_256_gcm_identity", "chacha20_poly1305"}));
}

// The BLAKE3 key derivation here against b3sum's, so that a fault there cannot
// hide behind both sides of the stream agreeing.
TEST_P(Ss2022Fixture, SubkeysMatchTheFixture) {
  const FixtureCase& c = GetParam();
  size_t length = c.method_info().key_length;
  std::string user_key = from_base64(c.user_key_b64);
  EXPECT_EQ(blake3_derive_key("shadowsocks 2022 session subkey", user_key + c.request_salt, length),
            c.derived_bytes("request_subkey"));
  EXPECT_EQ(blake3_derive_key("shadowsocks 2022 session subkey", user_key + c.server_salt, length),
            c.derived_bytes("response_subkey"));
  if (!c.identity_keys_b64.empty()) {
    std::string identity_key = from_base64(c.identity_keys_b64[0]);
    EXPECT_EQ(blake3_derive_key("shadowsocks 2022 identity subkey", identity_key + c.request_salt, length),
              c.derived_bytes("identity_subkey"));
    EXPECT_EQ(blake3_hash(user_key, 16), c.derived_bytes("user_key_hash"));
    EXPECT_EQ(c.request.substr(length, 16), c.derived_bytes("identity_header"));
  }
}

TEST_P(Ss2022Fixture, DecoderReadsTheRequestHoweverItArrives) {
  const FixtureCase& c = GetParam();
  for (size_t piece : {c.request.size(), size_t{1}, size_t{7}, size_t{33}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    Ss2022RequestDecoder decoder(c.keys());
    std::string payload;
    for (size_t at = 0; at < c.request.size(); at += piece)
      ASSERT_NE(decoder.feed(std::string_view(c.request).substr(at, piece), payload), Ss2022RequestDecoder::State::kBad)
          << decoder.error();
    ASSERT_EQ(decoder.state(), Ss2022RequestDecoder::State::kStream);
    EXPECT_TRUE(decoder.at_boundary());
    const Ss2022Request& request = decoder.request();
    EXPECT_EQ(request.salt, c.request_salt);
    EXPECT_EQ(request.user, 0u);
    EXPECT_EQ(request.time, c.time);
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.port, c.port);
    EXPECT_EQ(request.padding, c.padding.size());
    EXPECT_EQ(payload, c.request_data);
  }
}

TEST_P(Ss2022Fixture, SealerMakesTheResponse) {
  const FixtureCase& c = GetParam();
  EXPECT_EQ(hex_encode(ss2022_seal_response(c.method_info(), from_base64(c.user_key_b64), c.server_salt, c.request_salt,
                                            c.time, c.response_data)),
            hex_encode(c.response));
}

// One changed byte anywhere in the header or the first chunk is refused.
TEST_P(Ss2022Fixture, OneChangedByteIsRefused) {
  const FixtureCase& c = GetParam();
  size_t salt = c.method_info().key_length;
  size_t identity = 16 * c.identity_keys_b64.size();
  size_t fixed = salt + identity;
  size_t variable = fixed + 27;
  size_t chunk = c.request.size() - (18 + c.request_data.size() + 16);
  struct Spot {
    std::string what;
    size_t at;
  };
  std::vector<Spot> spots = {{"salt", 0},
                             {"fixed header", fixed},
                             {"fixed header tag", variable - 1},
                             {"variable header", variable + 1},
                             {"variable header tag", chunk - 1},
                             {"chunk length", chunk},
                             {"chunk", chunk + 18},
                             {"chunk tag", c.request.size() - 1}};
  if (identity > 0) spots.push_back({"identity header", salt + 5});
  for (const auto& spot : spots) {
    SCOPED_TRACE(spot.what);
    std::string request = c.request;
    request[spot.at] = static_cast<char>(request[spot.at] ^ 0x20);
    Ss2022RequestDecoder decoder(c.keys());
    std::string payload;
    EXPECT_EQ(decoder.feed(request, payload), Ss2022RequestDecoder::State::kBad);
    EXPECT_FALSE(decoder.error().empty());
    EXPECT_EQ(payload, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Ss2022, Ss2022Fixture, ::testing::ValuesIn(fixture_cases()),
                         [](const auto& info) { return info.param.name; });

Ss2022Server::Options fixture_options(const FixtureCase& c, std::uint64_t now, std::uint16_t target_port) {
  Ss2022Server::Options options;
  options.method = c.method;
  options.key_b64 = c.user_key_b64;
  options.identity_keys_b64 = c.identity_keys_b64;
  options.now_for_tests = now;
  options.target_port_for_tests = target_port;
  return options;
}

// The fixture request through the server: it reaches the target with its
// data, and the very same bytes again on a new connection get nothing back.
TEST_P(Ss2022Fixture, ServerTakesTheRequestOnceAndRefusesItsReplay) {
  const FixtureCase& c = GetParam();
  PageTarget target;
  Ss2022Server server(fixture_options(c, c.time, target.pages.port()));

  Ss2022RawReply first = ss2022_send_raw(server.port(), c.request, 5s);
  EXPECT_TRUE(first.closed);
  // salt, the header and at least one byte of the page in the first chunk
  size_t key_length = c.method_info().key_length;
  EXPECT_GT(first.bytes.size(), key_length + 1 + 8 + key_length + 2 + 16 + 16);
  ASSERT_EQ(target.pages.requests().size(), 1u);
  EXPECT_EQ(target.pages.requests()[0].path, "/");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"example.com:80"});
  EXPECT_EQ(server.paddings(), std::vector<int>{static_cast<int>(c.padding.size())});
  EXPECT_EQ(server.users(), std::vector<size_t>{0});

  Ss2022RawReply replay = ss2022_send_raw(server.port(), c.request, 5s);
  EXPECT_TRUE(replay.closed);
  EXPECT_EQ(replay.bytes, "");
  EXPECT_EQ(server.replays_refused(), 1);
  EXPECT_EQ(target.pages.requests().size(), 1u);
  EXPECT_EQ(server.bad_requests(), 0) << server.last_error();
}

// The server's clock against the request's time: 30 s either way is taken.
TEST(Ss2022Server, RefusesARequestMoreThanThirtySecondsOff) {
  const FixtureCase& c = identity_case();
  struct Clock {
    std::int64_t server_ahead;
    bool taken;
  };
  for (Clock clock :
       {Clock{-60, false}, Clock{-31, false}, Clock{-30, true}, Clock{30, true}, Clock{31, false}, Clock{60, false}}) {
    SCOPED_TRACE("server clock ahead by " + std::to_string(clock.server_ahead) + " s");
    PageTarget target;
    Ss2022Server server(fixture_options(c, c.time + clock.server_ahead, target.pages.port()));
    Ss2022RawReply reply = ss2022_send_raw(server.port(), c.request, 5s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes.empty(), !clock.taken);
    EXPECT_EQ(server.timestamps_refused(), clock.taken ? 0 : 1);
    EXPECT_EQ(target.pages.requests().size(), clock.taken ? 1u : 0u);
  }
}

// Users behind one identity key: the header names the user by the hash of its key.
TEST(Ss2022Server, FindsTheUserTheIdentityHeaderNames) {
  const FixtureCase& c = identity_case();
  size_t length = c.method_info().key_length;
  std::string other_user = base64_encode(std::string(length, '\x42'));
  std::string other_identity = base64_encode(std::string(length, '\x17'));
  struct Setup {
    std::string what;
    std::string identity_key;
    std::vector<std::string> other_users;  // after the first user, which is never the fixture's here
    bool taken;
  };
  std::vector<Setup> setups = {
      {"second of three users",
       c.identity_keys_b64[0],
       {c.user_key_b64, base64_encode(std::string(length, 'x'))},
       true},
      {"user not on this server", c.identity_keys_b64[0], {base64_encode(std::string(length, 'x'))}, false},
      {"another identity key", other_identity, {c.user_key_b64}, false},
  };
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.what);
    PageTarget target;
    Ss2022Server::Options options = fixture_options(c, c.time, target.pages.port());
    options.key_b64 = other_user;
    options.identity_keys_b64 = {setup.identity_key};
    options.other_user_keys_b64 = setup.other_users;
    Ss2022Server server(options);
    Ss2022RawReply reply = ss2022_send_raw(server.port(), c.request, 5s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes.empty(), !setup.taken);
    EXPECT_EQ(server.users(), setup.taken ? std::vector<size_t>{1} : std::vector<size_t>{});
    EXPECT_EQ(server.bad_requests(), setup.taken ? 0 : 1);
  }
}

// ---- The client of src/proxy/ss.h -------------------------------------------

proxy::SsKeys client_keys(std::string_view method, std::string_view password) {
  auto keys = proxy::ss_keys(method, password);
  EXPECT_TRUE(keys) << keys.error();
  return keys.value_or(proxy::SsKeys{});
}

TEST_P(Ss2022Fixture, ClientKeysAreTheFixtureKeys) {
  const FixtureCase& c = GetParam();
  proxy::SsKeys keys = client_keys(c.method, c.password);
  EXPECT_EQ(keys.method.name, c.method);
  EXPECT_EQ(keys.method.key_length, c.method_info().key_length);
  EXPECT_EQ(keys.user_key, from_base64(c.user_key_b64));
  std::vector<std::string> identity_keys;
  for (const auto& key : c.identity_keys_b64) identity_keys.push_back(from_base64(key));
  EXPECT_EQ(keys.identity_keys, identity_keys);
}

TEST_P(Ss2022Fixture, ClientReceiverOpensTheResponseHoweverItArrives) {
  const FixtureCase& c = GetParam();
  proxy::SsKeys keys = client_keys(c.method, c.password);
  for (size_t piece : {c.response.size(), size_t{1}, size_t{5}, size_t{40}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    proxy::SsReceiver receiver(keys, c.request_salt);
    std::string plain;
    for (size_t at = 0; at < c.response.size(); at += piece) {
      Status fed = receiver.feed(std::string_view(c.response).substr(at, piece), plain);
      ASSERT_TRUE(fed) << fed.error();
    }
    EXPECT_EQ(plain, joined(c.response_data));
    EXPECT_TRUE(receiver.finish());
  }
  // Cut inside the last chunk: the end of input is an error there.
  proxy::SsReceiver receiver(keys, c.request_salt);
  std::string plain;
  ASSERT_TRUE(receiver.feed(std::string_view(c.response).substr(0, c.response.size() - 1), plain));
  EXPECT_EQ(plain, c.response_data[0]);
  EXPECT_FALSE(receiver.finish());
}

// The client's request read back with the fixture's keys by the server's own
// decoder: everything but the random salt, time and padding is fixed.
TEST_P(Ss2022Fixture, ClientRequestHasTheFixtureLayout) {
  const FixtureCase& c = GetParam();
  proxy::SsKeys keys = client_keys(c.method, c.password);
  std::string bytes;
  auto sender = proxy::SsSender::open(keys, c.host, c.port, bytes);
  ASSERT_TRUE(sender) << sender.error();
  sender->seal(c.request_data, bytes);

  Ss2022RequestDecoder decoder(c.keys());
  std::string payload;
  ASSERT_EQ(decoder.feed(bytes, payload), Ss2022RequestDecoder::State::kStream) << decoder.error();
  EXPECT_TRUE(decoder.at_boundary());
  const Ss2022Request& request = decoder.request();
  size_t key_length = c.method_info().key_length;
  EXPECT_EQ(request.salt, bytes.substr(0, key_length));
  EXPECT_EQ(sender->salt(), request.salt);
  EXPECT_NE(request.salt, c.request_salt);
  EXPECT_EQ(request.host, c.host);
  EXPECT_EQ(request.port, c.port);
  EXPECT_GE(request.padding, 1u);
  EXPECT_LE(request.padding, 900u);
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(now - request.time, 5u);
  EXPECT_EQ(payload, c.request_data);
  size_t variable = 1 + 1 + c.host.size() + 2 + 2 + request.padding;
  EXPECT_EQ(bytes.size(), key_length + 16 * c.identity_keys_b64.size() + (11 + 16) + (variable + 16) + (2 + 16) +
                              (c.request_data.size() + 16));

  std::string again;
  auto second = proxy::SsSender::open(keys, c.host, c.port, again);
  ASSERT_TRUE(second);
  EXPECT_NE(second->salt(), sender->salt());
}

// What a client over a plain TCP socket got through the server.
struct ClientRun {
  bool header_before_data = false;  // the response header came while the target was still silent
  std::string plain;
  std::string error;  // the receiver's, or "" when the stream ended cleanly
};

// Sends the request header alone and waits for the response header (the
// target is a page server, silent until it has a request), then sends
// `request_text` and reads to the end.
ClientRun run_client(std::uint16_t server_port, const proxy::SsKeys& keys, std::uint16_t target_port,
                     std::string_view request_text) {
  ClientRun run;
  auto fd = connect_loopback(server_port, 3s);
  if (!fd) throw std::runtime_error(fd.error());
  set_socket_timeouts(fd->get(), 10s, 10s);
  std::string bytes;
  auto sender = proxy::SsSender::open(keys, "127.0.0.1", target_port, bytes);
  if (!sender) throw std::runtime_error(sender.error());
  if (!send_all(fd->get(), bytes)) throw std::runtime_error("send failed");
  proxy::SsReceiver receiver(keys, sender->salt());

  auto receive_some = [&](size_t limit, std::string& into) {
    char buffer[65536];
    ssize_t got = ::recv(fd->get(), buffer, std::min(limit, sizeof buffer), 0);
    if (got > 0) into.assign(buffer, static_cast<size_t>(got));
    return got > 0;
  };
  // salt, the sealed header with the echoed salt, and the sealed empty first chunk
  size_t key_length = keys.method.key_length;
  size_t header_size = key_length + (1 + 8 + key_length + 2 + 16) + 16;
  std::string received;
  std::string plain;
  for (size_t got = 0; got < header_size; got += received.size()) {
    if (!receive_some(header_size - got, received)) {
      run.error = "the connection ended before the response header";
      return run;
    }
    if (Status fed = receiver.feed(received, plain); !fed) {
      run.error = fed.error();
      return run;
    }
  }
  run.header_before_data = plain.empty();

  bytes.clear();
  sender->seal(request_text, bytes);
  if (!send_all(fd->get(), bytes)) throw std::runtime_error("send failed");
  while (receive_some(sizeof received, received)) {
    if (Status fed = receiver.feed(received, run.plain); !fed) {
      run.error = fed.error();
      return run;
    }
  }
  if (Status end = receiver.finish(); !end) run.error = end.error();
  return run;
}

// Every method, with and without an identity key, through the server to a
// page: a long request body and a long page cross several chunks each way.
TEST_P(Ss2022Fixture, ClientThroughTheServerFetchesAPage) {
  const FixtureCase& c = GetParam();
  std::string page_body(200000, 'p');
  PageServer pages;
  pages.serve("/upload", Page{200, {{"Content-Type", "text/plain"}}, page_body});
  Ss2022Server::Options options;
  options.method = c.method;
  options.key_b64 = c.user_key_b64;
  options.identity_keys_b64 = c.identity_keys_b64;
  if (!c.identity_keys_b64.empty()) {  // the client's user second of two behind the identity key
    options.key_b64 = base64_encode(std::string(c.method_info().key_length, 'u'));
    options.other_user_keys_b64 = {c.user_key_b64};
  }
  Ss2022Server server(options);

  std::string upload(100000, 'q');
  std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(upload.size()) +
                        "\r\n\r\n" + upload;
  ClientRun run = run_client(server.port(), client_keys(c.method, c.password), pages.port(), request);
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.header_before_data);
  EXPECT_TRUE(run.plain.starts_with("HTTP/1.1 200")) << run.plain.substr(0, 200);
  EXPECT_TRUE(run.plain.ends_with("\r\n\r\n" + page_body));
  ASSERT_EQ(pages.requests().size(), 1u);
  EXPECT_EQ(pages.requests()[0].body, upload);
  EXPECT_EQ(server.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(pages.port())});
  EXPECT_EQ(server.users(), std::vector<size_t>{c.identity_keys_b64.empty() ? 0u : 1u});
  ASSERT_EQ(server.paddings().size(), 1u);
  EXPECT_GE(server.paddings()[0], 1);
  EXPECT_LE(server.paddings()[0], 900);
  EXPECT_EQ(server.bad_requests(), 0) << server.last_error();
}

// The client's own request sent a second time on a new connection.
TEST(Ss2022Client, ReplayedRequestIsRefused) {
  const FixtureCase& c = identity_case();
  PageTarget target;
  Ss2022Server::Options options;
  options.method = c.method;
  options.key_b64 = c.user_key_b64;
  options.identity_keys_b64 = c.identity_keys_b64;
  Ss2022Server server(options);
  proxy::SsKeys keys = client_keys(c.method, c.password);
  std::string bytes;
  auto sender = proxy::SsSender::open(keys, "127.0.0.1", target.pages.port(), bytes);
  ASSERT_TRUE(sender) << sender.error();
  sender->seal("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", bytes);

  Ss2022RawReply first = ss2022_send_raw(server.port(), bytes, 5s);
  proxy::SsReceiver receiver(keys, sender->salt());
  std::string plain;
  ASSERT_TRUE(receiver.feed(first.bytes, plain));
  EXPECT_TRUE(plain.ends_with("through ss2022")) << plain;

  Ss2022RawReply replay = ss2022_send_raw(server.port(), bytes, 5s);
  EXPECT_TRUE(replay.closed);
  EXPECT_EQ(replay.bytes, "");
  EXPECT_EQ(server.replays_refused(), 1);
  EXPECT_EQ(target.pages.requests().size(), 1u);
}

// A server that echoes another salt or sends the wrong type byte.
TEST(Ss2022Client, RefusesAResponseHeaderThatDoesNotCheck) {
  struct Fault {
    std::string what;
    bool wrong_salt;
    bool wrong_type;
    std::string error;
  };
  for (const Fault& fault : {Fault{"wrong salt", true, false, "Shadowsocks 2022 响应校验失败"},
                             Fault{"wrong type", false, true, "Shadowsocks 2022 响应类型错误"}}) {
    for (const auto& c : fixture_cases()) {
      SCOPED_TRACE(fault.what + " " + c.name);
      PageTarget target;
      Ss2022Server::Options options;
      options.method = c.method;
      options.key_b64 = c.user_key_b64;
      options.identity_keys_b64 = c.identity_keys_b64;
      options.wrong_salt = fault.wrong_salt;
      options.wrong_type = fault.wrong_type;
      Ss2022Server server(options);
      ClientRun run = run_client(server.port(), client_keys(c.method, c.password), target.pages.port(),
                                 "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(run.error, fault.error);
      EXPECT_EQ(run.plain, "");
    }
  }
}

}  // namespace
}  // namespace talvi::test
