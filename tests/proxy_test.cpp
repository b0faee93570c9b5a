// The SOCKS5 and CONNECT exchanges without sockets, and the local bridge
// through a raw SOCKS5 client, with microsocks and an echo server behind it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/socket.h"
#include "proxy/bridge.h"
#include "proxy/socks5.h"
#include "support/echo_server.h"
#include "support/proxies.h"

namespace talvi::proxy {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string raw(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Socks5, TargetEncoding) {
  struct Case {
    std::string host;
    std::string expected;
  } cases[] = {
      {"127.0.0.1", raw({1, 127, 0, 0, 1, 0x01, 0xBB})},
      {"[::1]", raw({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB})},
      {"example.com", raw({3, 11}) + "example.com" + raw({0x01, 0xBB})},
      {std::string(300, 'a'), raw({3, 255}) + std::string(255, 'a') + raw({0x01, 0xBB})},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encode_target(c.host, 443)), hex(c.expected)) << c.host;
}

// The bridge's server side, fed whole and one byte at a time: what it
// answers and what it does.
struct ServerCase {
  std::string name;
  std::string input;     // greeting, authentication and request as the client sends them
  bool accept_user;      // the answer to the user check, when asked
  std::string replies;   // everything the bridge sends, in order
  Socks5ServerHandshake::Action last;
  std::string user;      // asked for, if any
  Target target;         // for kConnect
};

class Socks5Server : public ::testing::TestWithParam<ServerCase> {};

struct ServerRun {
  std::string replies;
  Socks5ServerHandshake::Action last = Socks5ServerHandshake::Action::kNeedMore;
  std::string user;
  Target target;
};

ServerRun run_server(const ServerCase& c, size_t piece) {
  Socks5ServerHandshake handshake;
  ServerRun run;
  for (size_t at = 0; at < c.input.size() && run.last == Socks5ServerHandshake::Action::kNeedMore; at += piece) {
    auto step = handshake.feed(std::string_view(c.input).substr(at, piece));
    for (;;) {
      run.replies += step.reply;
      if (step.action != Socks5ServerHandshake::Action::kCheckUser) break;
      run.user = step.user + "/" + step.password;
      step = handshake.authenticated(c.accept_user);
    }
    run.last = step.action;
    run.target = step.target;
  }
  return run;
}

TEST_P(Socks5Server, SameAnswerHoweverTheBytesArrive) {
  const auto& c = GetParam();
  for (size_t piece : {c.input.size(), size_t{1}}) {
    ServerRun run = run_server(c, piece);
    EXPECT_EQ(hex(run.replies), hex(c.replies)) << "piece " << piece;
    EXPECT_EQ(run.last, c.last) << "piece " << piece;
    EXPECT_EQ(run.user, c.user) << "piece " << piece;
    EXPECT_EQ(run.target, c.target) << "piece " << piece;
  }
}

const std::string kAuth = raw({1, 3}) + "key" + raw({4}) + "pass";
const std::string kConnectName = raw({5, 1, 0, 3, 9}) + "localhost" + raw({0x1F, 0x90});

INSTANTIATE_TEST_SUITE_P(
    Bridge, Socks5Server,
    ::testing::Values(
        ServerCase{"connect_name", raw({5, 1, 2}) + kAuth + kConnectName, true, raw({5, 2, 1, 0}),
                   Socks5ServerHandshake::Action::kConnect, "key/pass", {"localhost", 8080}},
        ServerCase{"connect_ipv4", raw({5, 2, 0, 2}) + kAuth + raw({5, 1, 0, 1, 10, 0, 0, 7, 0, 80}), true,
                   raw({5, 2, 1, 0}), Socks5ServerHandshake::Action::kConnect, "key/pass", {"10.0.0.7", 80}},
        ServerCase{"connect_ipv6",
                   raw({5, 1, 2}) + kAuth + raw({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
                   true, raw({5, 2, 1, 0}), Socks5ServerHandshake::Action::kConnect, "key/pass", {"::1", 80}},
        ServerCase{"only_method_0", raw({5, 1, 0}), true, raw({5, 0xFF}), Socks5ServerHandshake::Action::kClose, "",
                   {}},
        ServerCase{"garbage", "GET / HTTP/1.1\r\n\r\n", true, raw({5, 0xFF}), Socks5ServerHandshake::Action::kClose,
                   "", {}},
        ServerCase{"refused_user", raw({5, 1, 2}) + kAuth + kConnectName, false, raw({5, 2, 1, 1}),
                   Socks5ServerHandshake::Action::kClose, "key/pass", {}},
        ServerCase{"bind", raw({5, 1, 2}) + kAuth + raw({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), true,
                   raw({5, 2, 1, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), Socks5ServerHandshake::Action::kClose,
                   "key/pass", {}},
        ServerCase{"udp", raw({5, 1, 2}) + kAuth + raw({5, 3, 0, 1, 1, 2, 3, 4, 0, 80}), true,
                   raw({5, 2, 1, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), Socks5ServerHandshake::Action::kClose,
                   "key/pass", {}},
        ServerCase{"address_type_5", raw({5, 1, 2}) + kAuth + raw({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), true,
                   raw({5, 2, 1, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), Socks5ServerHandshake::Action::kClose,
                   "key/pass", {}}),
    [](const auto& info) { return info.param.name; });

TEST(Socks5, ServerKeepsBytesSentAfterTheRequest) {
  Socks5ServerHandshake handshake;
  auto step = handshake.feed(raw({5, 1, 2}) + kAuth);
  ASSERT_EQ(step.action, Socks5ServerHandshake::Action::kCheckUser);
  step = handshake.authenticated(true);
  EXPECT_EQ(step.action, Socks5ServerHandshake::Action::kNeedMore);
  step = handshake.feed(kConnectName + "GET /");
  ASSERT_EQ(step.action, Socks5ServerHandshake::Action::kConnect);
  EXPECT_EQ(handshake.take_rest(), "GET /");
}

// The client side towards a "socks5" node: what it sends and how it ends.
struct ClientCase {
  std::string name;
  std::string user, password;
  std::vector<std::string> answers;  // the node's answers, one per round
  std::vector<std::string> sent;     // what the client sends, one per round
  std::string error;                 // empty: done
};

TEST(Socks5, ClientHandshake) {
  const std::string request = raw({5, 1, 0, 3, 9}) + "localhost" + raw({0, 80});
  const std::string bound_v4 = raw({5, 0, 0, 1, 127, 0, 0, 1, 4, 0});
  const std::vector<ClientCase> cases = {
      {"no_auth", "", "", {raw({5, 0}), bound_v4}, {raw({5, 1, 0}), request}, ""},
      {"bound_name", "", "", {raw({5, 0}), raw({5, 0, 0, 3, 2}) + "ab" + raw({0, 1})}, {raw({5, 1, 0}), request}, ""},
      {"password",
       "alice",
       "secret",
       {raw({5, 2}), raw({1, 0}), bound_v4},
       {raw({5, 2, 0, 2}), raw({1, 5}) + "alice" + raw({6}) + "secret", request},
       ""},
      {"auth_needed_no_user", "", "", {raw({5, 0xFF})}, {raw({5, 1, 0})},
       "SOCKS5 服务器要求的认证方式不受支持（请检查是否需要用户名密码）"},
      {"wrong_password", "alice", "x", {raw({5, 2}), raw({1, 1})}, {raw({5, 2, 0, 2}), raw({1, 5}) + "alice" + raw({1}) + "x"},
       "SOCKS5 用户名或密码错误"},
      {"not_socks5", "", "", {"HT"}, {raw({5, 1, 0})}, "对方不是 SOCKS5 服务器"},
      {"refused", "", "", {raw({5, 0}), raw({5, 5, 0, 1})}, {raw({5, 1, 0}), request}, "SOCKS5 连接目标失败：目标拒绝连接"},
      {"unknown_code", "", "", {raw({5, 0}), raw({5, 9, 0, 1})}, {raw({5, 1, 0}), request}, "SOCKS5 连接目标失败：未知错误"},
      {"bad_address_type", "", "", {raw({5, 0}), raw({5, 0, 0, 7})}, {raw({5, 1, 0}), request}, "SOCKS5 响应格式错误"},
      {"long_user", std::string(256, 'u'), "p", {raw({5, 2})}, {raw({5, 2, 0, 2})},
       "SOCKS5 用户名或密码过长（最多 255 字节）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socks5ClientHandshake handshake(c.user, c.password, {"localhost", 80});
    auto step = handshake.start();
    std::vector<std::string> sent;
    for (const auto& answer : c.answers) {
      ASSERT_EQ(step.action, Socks5ClientHandshake::Action::kSend);
      sent.push_back(step.bytes);
      // The answer arrives one byte at a time.
      for (char byte : answer) step = handshake.feed(std::string_view(&byte, 1));
    }
    std::vector<std::string> sent_hex, expected_hex;
    for (const auto& s : sent) sent_hex.push_back(hex(s));
    for (const auto& s : c.sent) expected_hex.push_back(hex(s));
    EXPECT_EQ(sent_hex, expected_hex);
    if (c.error.empty()) {
      EXPECT_EQ(step.action, Socks5ClientHandshake::Action::kDone);
    } else {
      EXPECT_EQ(step.action, Socks5ClientHandshake::Action::kFailed);
      EXPECT_EQ(step.error, c.error);
    }
  }
}

TEST(Connect, RequestAndAnswer) {
  EXPECT_EQ(connect_request({"::1", 443}, "", ""), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
  EXPECT_EQ(connect_request({"example.com", 80}, "alice", "secret"),
            "CONNECT example.com:80 HTTP/1.1\r\nHost: example.com:80\r\n"
            "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n");

  struct Case {
    std::string answer;
    ConnectReader::Action action;
    std::string error;
    std::string rest;
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\nhello", ConnectReader::Action::kEstablished, "", "hello"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       ConnectReader::Action::kFailed, "NaiveProxy 用户名或密码错误（HTTP 407）", ""},
      {"HTTP/1.1 403 Access violation\r\n\r\n", ConnectReader::Action::kFailed, "代理拒绝连接：HTTP/1.1 403 Access violation",
       ""},
      {"HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), ConnectReader::Action::kFailed, "代理响应头过长", ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.answer.size(), size_t{1}, size_t{7}}) {
      ConnectReader reader;
      ConnectReader::Step step;
      std::string rest;
      for (size_t at = 0; at < c.answer.size(); at += piece) {
        step = reader.feed(std::string_view(c.answer).substr(at, piece));
        if (step.action == ConnectReader::Action::kFailed) break;
        if (step.action == ConnectReader::Action::kEstablished) rest += reader.take_rest();
      }
      EXPECT_EQ(step.action, c.action) << c.answer.substr(0, 40) << " piece " << piece;
      EXPECT_EQ(step.error, c.error);
      EXPECT_EQ(rest, c.rest);
    }
  }
}

// --- the bridge, with a raw client ----------------------------------------------------

struct BridgeAddress {
  std::string key;
  std::string password;
  std::uint16_t port = 0;
};

BridgeAddress registered(const Node& node) {
  auto url = bridge_url(node);
  EXPECT_TRUE(url.has_value()) << url.error();
  // socks5://KEY:PASSWORD@127.0.0.1:PORT
  std::string text = url.value_or("");
  BridgeAddress address;
  size_t colon = text.find(':', 9);
  size_t at = text.find('@');
  address.key = text.substr(9, colon - 9);
  address.password = text.substr(colon + 1, at - colon - 1);
  address.port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  return address;
}

Fd connect_to(std::uint16_t port) {
  auto fd = connect_loopback(port, 2000ms);
  EXPECT_TRUE(fd.has_value());
  set_socket_timeouts(fd->get(), 5000ms, 5000ms);
  return std::move(*fd);
}

// Everything the peer sends until it closes (or `limit` bytes arrived).
std::string read_until_closed(int fd, size_t limit = 1 << 20) {
  std::string out;
  char block[4096];
  while (out.size() < limit) {
    ssize_t got = ::recv(fd, block, sizeof block, 0);
    if (got <= 0) break;
    out.append(block, static_cast<size_t>(got));
  }
  return out;
}

std::string read_exactly(int fd, size_t count) {
  std::string out;
  char block[4096];
  while (out.size() < count) {
    ssize_t got = ::recv(fd, block, std::min(sizeof block, count - out.size()), 0);
    if (got <= 0) break;
    out.append(block, static_cast<size_t>(got));
  }
  return out;
}

std::string greeting_and_auth(const BridgeAddress& address, const std::string& password) {
  return raw({5, 1, 2, 1, static_cast<int>(address.key.size())}) + address.key +
         raw({static_cast<int>(password.size())}) + password;
}

Node socks5_node(std::uint16_t port, std::string name = "本机 SOCKS5") {
  Node node;
  node.id = "s5";
  node.name = std::move(name);
  node.kind = "socks5";
  node.server = "127.0.0.1";
  node.port = port;
  return node;
}

class BridgeTest : public ::testing::Test {
 protected:
  test::EchoServer echo;
  test::MicroSocks socks;
};

TEST_F(BridgeTest, RelaysThroughANodeAndRefusesStrangers) {
  Node node = socks5_node(socks.port());
  BridgeAddress address = registered(node);
  EXPECT_EQ(registered(node).key, address.key);  // one registration for the same node
  EXPECT_EQ(address.password.size(), 24u);

  // A full exchange: the reply, then the echo through microsocks.
  {
    Fd client = connect_to(address.port);
    std::string request = raw({5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF});
    ASSERT_TRUE(send_all(client.get(), greeting_and_auth(address, address.password) + request + "ping"));
    EXPECT_EQ(hex(read_exactly(client.get(), 4 + 10)), hex(raw({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(read_exactly(client.get(), 4), "ping");
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    std::thread writer([&] { send_all(client.get(), big); });
    EXPECT_TRUE(read_exactly(client.get(), big.size()) == big);
    writer.join();
  }

  struct Refusal {
    std::string name;
    std::string input;
    std::string answer;
  } refusals[] = {
      {"method 0 only", raw({5, 1, 0}), raw({5, 0xFF})},
      {"wrong password", greeting_and_auth(address, std::string(24, '0')), raw({5, 2, 1, 1})},
      {"unknown user", greeting_and_auth({"n0000000000000000", "", 0}, address.password), raw({5, 2, 1, 1})},
      {"bind", greeting_and_auth(address, address.password) + raw({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
       raw({5, 2, 1, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"address type 5", greeting_and_auth(address, address.password) + raw({5, 1, 0, 5, 127, 0, 0, 1, 0, 80}),
       raw({5, 2, 1, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", raw({5, 0xFF})},
  };
  for (const auto& refusal : refusals) {
    Fd client = connect_to(address.port);
    ASSERT_TRUE(send_all(client.get(), refusal.input));
    EXPECT_EQ(hex(read_until_closed(client.get())), hex(refusal.answer)) << refusal.name;
  }
  EXPECT_EQ(recent_bridge_failure(address.key), std::nullopt);  // refusals are not node failures
  EXPECT_EQ(socks.connections(), 1);
}

TEST_F(BridgeTest, NodeFailureIsAnsweredAndRecordedForThatNodeOnly) {
  Node node = socks5_node(socks.port());
  socks.stop();
  BridgeAddress address = registered(node);
  Node other = socks5_node(echo.port(), "另一个");
  BridgeAddress other_address = registered(other);

  Fd client = connect_to(address.port);
  ASSERT_TRUE(send_all(client.get(), greeting_and_auth(address, address.password) +
                                         raw({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})));
  EXPECT_EQ(hex(read_until_closed(client.get())), hex(raw({5, 2, 1, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0})));
  auto failure = recent_bridge_failure(address.key);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->text, "代理节点「本机 SOCKS5」：无法连接服务器 127.0.0.1:" + std::to_string(node.port) +
                               "：Connection refused");
  EXPECT_LT(failure->age, 5s);
  EXPECT_EQ(recent_bridge_failure(other_address.key), std::nullopt);
}

TEST_F(BridgeTest, EditedNodesGetNewKeysAndTheLeastRecentlyUsedIsDropped) {
  Node node = socks5_node(socks.port());
  BridgeAddress first = registered(node);
  Node edited = node;
  edited.name = "改名";
  EXPECT_NE(registered(edited).key, first.key);
  EXPECT_EQ(registered(node).key, first.key);  // the old one stays, now used last

  // With 126 more, these 128 fill the table (registrations of other tests
  // are older and were dropped first); touching `node` leaves `edited` the
  // least recently used, so the 129th registration drops it.
  std::vector<BridgeAddress> added;
  for (int i = 0; i < 126; ++i) {
    Node filler = node;
    filler.id = "f" + std::to_string(i);
    added.push_back(registered(filler));
  }
  registered(node);  // `edited` is now the least recently used
  Node last = node;
  last.id = "last";
  registered(last);

  auto answer_for = [&](const BridgeAddress& address) {
    Fd client = connect_to(address.port);
    send_all(client.get(), greeting_and_auth(address, address.password));
    return hex(read_exactly(client.get(), 4));
  };
  BridgeAddress edited_address = first;
  edited_address.key = node_key(edited);
  EXPECT_EQ(answer_for(edited_address), hex(raw({5, 2, 1, 1})));
  EXPECT_EQ(answer_for(first), hex(raw({5, 2, 1, 0})));
  EXPECT_EQ(answer_for(added.front()), hex(raw({5, 2, 1, 0})));
}

TEST_F(BridgeTest, ListensOnLoopbackOnlyAndLimitsConnections) {
  BridgeAddress address = registered(socks5_node(socks.port()));
  // Bound to 127.0.0.1 itself, not to every address.
  Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(address.port);
  target.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  EXPECT_NE(::connect(other.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);

  // 128 connections in their handshake hold every place; the 129th is
  // closed without a reply.
  std::vector<Fd> held;
  for (int i = 0; i < 128; ++i) {
    held.push_back(connect_to(address.port));
    send_all(held.back().get(), raw({5, 1, 2}));
    ASSERT_EQ(hex(read_exactly(held.back().get(), 2)), hex(raw({5, 2}))) << i;
  }
  Fd refused = connect_to(address.port);
  send_all(refused.get(), raw({5, 1, 2}));
  EXPECT_EQ(read_until_closed(refused.get()), "");
  held.clear();
  // Once they are gone, connections are served again.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string answer;
  while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
    Fd again = connect_to(address.port);
    send_all(again.get(), raw({5, 1, 2}));
    answer = read_exactly(again.get(), 2);
    if (answer.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(hex(answer), hex(raw({5, 2})));
}

TEST_F(BridgeTest, IdleConnectionsAreClosed) {
  BridgeAddress address = registered(socks5_node(socks.port()));
  set_bridge_idle_limit(300ms);
  Fd client = connect_to(address.port);
  std::string request = raw({5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF});
  ASSERT_TRUE(send_all(client.get(), greeting_and_auth(address, address.password) + request));
  EXPECT_EQ(read_exactly(client.get(), 14).size(), 14u);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_all(client.get(), "a"));
  EXPECT_EQ(read_until_closed(client.get()), "a");
  auto waited = std::chrono::steady_clock::now() - start;
  set_bridge_idle_limit(600s);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
}

}  // namespace
}  // namespace talvi::proxy
