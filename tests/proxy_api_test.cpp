// Proxy nodes through the running binary: /api/test_proxy carries a request
// to a loopback page through real peers of every node kind (ss-server, the
// Shadowsocks 2022 test server, microsocks, trojan, stunnel in front of
// tinyproxy) by way of talvi's own SOCKS5 bridge, and names each way a node
// can fail in the node's own words; a conversation with a node of its own
// sends its model requests through that node; shell commands of a run reach
// the bridge through the proxy variables when "apply_to_shell" is on, and a
// client of the bridge that pauses before it speaks is carried at once.
// /api/parse_nodes turns pasted links and Surge lines into nodes and errors,
// for any body up to the server's request body limit.
//
// talvi trusts the test CA (SSL_CERT_FILE), so CA-signed peers pass the name
// check and self-signed ones fail it. The node settings have an empty
// no-proxy list unless a test says otherwise: the default one sends
// 127.0.0.1 direct.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/socket.h"
#include "proxy/socks5.h"
#include "store/config.h"
#include "support/certs.h"
#include "support/echo_server.h"
#include "support/fake_model.h"
#include "support/live_talvi.h"
#include "support/page_server.h"
#include "support/proxies.h"
#include "support/ss2022_server.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using test::EventStream;
using test::HttpAnswer;
using test::LiveTalvi;
using test::PageServer;
using test::ProxyCredentials;
using test::TestCertificate;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPageBody = "the page behind the node";

// Base64 keys for the 2022 methods: 16 bytes 0..15 and 16..31, 32 bytes
// 0..31 and 32..63.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kIdentity16 = "EBESExQVFhcYGRobHB0eHw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kIdentity32 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

Node make_node(const std::string& name, const std::string& kind, unsigned short port, const std::string& password = {},
               const std::string& method = {}, const std::string& username = {}) {
  return Node{.id = "id-" + name,
              .name = name,
              .kind = kind,
              .server = "127.0.0.1",
              .port = port,
              .username = username,
              .password = password,
              .method = method};
}

// Proxy settings that send everything through `node`.
Json node_settings(const Node& node) {
  return {{"mode", "node"}, {"no_proxy", ""}, {"nodes", Json::array({node_to_json(node)})}, {"node", node.id}};
}

// The environment of every talvi here: the test CA as its only trust anchor
// and none of the developer's proxy variables.
// The connectivity check (a test without "url") goes to `check_url`.
std::map<std::string, std::string> talvi_environment(const std::string& check_url = "") {
  std::map<std::string, std::string> env = {{"SSL_CERT_FILE", test::TestCertificates::get().ca().string()},
                                            {"SSL_CERT_DIR", ""},
                                            {"TALVI_PROXY_TEST_URL", check_url}};
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    env[name] = "";
  return env;
}

std::vector<test::RecordedRequest> requests_for(const PageServer& page, const std::string& path) {
  std::vector<test::RecordedRequest> found;
  for (auto& request : page.requests())
    if (request.path == path) found.push_back(std::move(request));
  return found;
}

// The "error" of an answer, "" when it has none.
std::string error_of(const HttpAnswer& answer) {
  Json body = answer.json();
  return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                 : "";
}

bool any_contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// One talvi (in a home of its own) and one page server, with the route the
// answers of /api/test_proxy name: the bridge, "socks5://***@127.0.0.1:PORT".
class NodeTester {
 public:
  NodeTester() : talvi_(TALVI_BINARY, talvi_environment(page_.url(kCheckPath))) {
    // The bridge starts on first use and keeps its port; a node nobody
    // listens for fails at once and names it.
    Node probe = make_node("probe", "socks5", test::free_port());
    HttpAnswer answer = test(probe, "/");
    static const std::regex kRoute(R"(（线路：(socks5://\*\*\*@127\.0\.0\.1:\d+)）$)");
    std::smatch match;
    std::string error = error_of(answer);
    if (std::regex_search(error, match, kRoute)) via_ = match[1];
    EXPECT_FALSE(via_.empty()) << answer.status << " " << answer.body;
  }

  // POST /api/test_proxy with `node` as the whole settings and the page's
  // `path` as the address; waits up to `limit` for the answer.
  static constexpr const char* kCheckPath = "/generate_204";

  // POST /api/test_proxy without "url": the connectivity check, which this
  // talvi sends to the page's kCheckPath.
  HttpAnswer check(const Node& node, std::chrono::milliseconds limit = 30s) const {
    Json body = {{"proxy", node_settings(node)}};
    return test::parse_answer(
        test::http_exchange(talvi_.port(), talvi_.request_bytes("POST", "/api/test_proxy", dump_compact(body)), limit));
  }

  HttpAnswer test(const Node& node, const std::string& path, std::chrono::milliseconds limit = 30s) const {
    Json body = {{"proxy", node_settings(node)}, {"url", page_.url(path)}};
    return test::parse_answer(
        test::http_exchange(talvi_.port(), talvi_.request_bytes("POST", "/api/test_proxy", dump_compact(body)), limit));
  }

  PageServer& page() { return page_; }
  LiveTalvi& talvi() { return talvi_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(page_.port()); }
  const std::string& via() const { return via_; }
  std::string route() const { return "（线路：" + via_ + "）"; }

 private:
  test::TempHome home_;  // TALVI_HOME while talvi starts
  PageServer page_;
  LiveTalvi talvi_;
  std::string via_;
};

// The answer of a test that got through, with its time made fixed.
Json steady(Json answer) {
  if (answer.is_object() && answer.contains("ms")) {
    EXPECT_TRUE(answer["ms"].is_number_integer() && answer["ms"].get<long>() >= 0) << answer;
    answer["ms"] = 0;
  }
  return answer;
}

// The request the page got through the node: its own path, on its own
// host, from talvi's client.
void expect_page_request(NodeTester& tester, const std::string& path) {
  auto requests = requests_for(tester.page(), path);
  ASSERT_EQ(requests.size(), 1u) << path;
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers["host"], tester.target());
  EXPECT_TRUE(requests[0].headers["user-agent"].starts_with("Mozilla/5.0 Talvi/")) << requests[0].headers["user-agent"];
}

// A running peer and a node that reaches it. `carried` answers what the
// peer says it carried ("host:port" or its log lines about them).
struct Rig {
  Node node;
  std::shared_ptr<void> peer;
  std::function<std::vector<std::string>()> carried;
};

Rig ss_rig(const std::string& name, const std::string& server_method, const std::string& node_method,
           const std::string& node_password = "ss-secret") {
  auto server = std::make_shared<test::ShadowsocksServer>(server_method, "ss-secret");
  return {make_node(name, "ss", server->port(), node_password, node_method), server,
          [server] { return server->targets(); }};
}

Rig ss2022_options_rig(const std::string& name, test::Ss2022Server::Options options, const std::string& node_password) {
  std::string method = options.method;
  auto server = std::make_shared<test::Ss2022Server>(std::move(options));
  return {make_node(name, "ss", server->port(), node_password, method), server, [server] { return server->targets(); }};
}

Rig ss2022_rig(const std::string& name, const std::string& method, const std::string& key,
               const std::string& identity = {}) {
  test::Ss2022Server::Options options{.method = method, .key_b64 = key};
  if (!identity.empty()) options.identity_keys_b64 = {identity};
  return ss2022_options_rig(name, std::move(options), identity.empty() ? key : identity + ":" + key);
}

Rig socks5_rig(const std::string& name, std::optional<ProxyCredentials> credentials, const std::string& user = {},
               const std::string& password = {}) {
  auto server = std::make_shared<test::MicroSocks>(std::move(credentials));
  return {make_node(name, "socks5", server->port(), password, {}, user), server,
          [server] { return server->targets(); }};
}

// A trojan server; a client with its password never reaches the decoy page.
Rig trojan_rig(const std::string& name, TestCertificate certificate, const std::string& sni = "localhost") {
  auto server = std::make_shared<test::TrojanServer>("trojan-secret", certificate);
  Node node = make_node(name, "trojan", server->port(), "trojan-secret");
  node.sni = sni;
  return {node, server, [server] {
            EXPECT_EQ(server->decoy().requests(), std::vector<std::string>{});
            return server->targets();
          }};
}

// stunnel in front of tinyproxy; the node names the server by its address,
// which the certificate lists too.
Rig naive_rig(const std::string& name, std::optional<ProxyCredentials> credentials, const std::string& user,
              const std::string& password, TestCertificate certificate = TestCertificate::kCaSigned,
              test::ConnectPorts ports = test::ConnectPorts::kAny) {
  auto server = std::make_shared<test::HttpsConnectProxy>(std::move(credentials), certificate, ports);
  return {make_node(name, "naive", server->port(), password, {}, user), server,
          [server] { return server->tinyproxy().requests(); }};
}

const ProxyCredentials kSocksUser{"socks-user", "socks-secret"};
const ProxyCredentials kNaiveUser{"naive-user", "naive-secret"};

// --- nodes that work ------------------------------------------------------------

struct WorkingCase {
  std::string name;
  std::function<Rig(const std::string& name)> rig;
};
void PrintTo(const WorkingCase& c, std::ostream* out) { *out << c.name; }

class WorkingNode : public ::testing::TestWithParam<WorkingCase> {
 protected:
  static void SetUpTestSuite() { tester_ = std::make_unique<NodeTester>(); }
  static void TearDownTestSuite() { tester_.reset(); }
  static std::unique_ptr<NodeTester> tester_;
};
std::unique_ptr<NodeTester> WorkingNode::tester_;

TEST_P(WorkingNode, CarriesTheTestRequestToThePage) {
  ASSERT_TRUE(tester_ && !tester_->via().empty());
  const WorkingCase& row = GetParam();
  Rig rig = row.rig(row.name);
  std::string path = "/" + row.name;
  tester_->page().serve(path, test::Page{200, {}, kPageBody});
  HttpAnswer answer = tester_->test(rig.node, path);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(steady(answer.json()), (Json{{"ok", true}, {"status", 200}, {"ms", 0}, {"via", tester_->via()}}));
  expect_page_request(*tester_, path);
  EXPECT_TRUE(any_contains(rig.carried(), tester_->target())) << testing::PrintToString(rig.carried());
}

INSTANTIATE_TEST_SUITE_P(
    ProxyApi, WorkingNode,
    ::testing::Values(
        WorkingCase{"ss_aes_128_gcm", [](const std::string& n) { return ss_rig(n, "aes-128-gcm", "aes-128-gcm"); }},
        // As a user may paste it: upper case with a trailing blank.
        WorkingCase{"ss_aes_256_gcm_as_typed",
                    [](const std::string& n) { return ss_rig(n, "aes-256-gcm", "AES-256-GCM "); }},
        WorkingCase{"ss_chacha20_ietf_poly1305",
                    [](const std::string& n) { return ss_rig(n, "chacha20-ietf-poly1305", "chacha20-ietf-poly1305"); }},
        WorkingCase{"ss2022_aes_128_gcm",
                    [](const std::string& n) { return ss2022_rig(n, "2022-blake3-aes-128-gcm", kKey16); }},
        WorkingCase{"ss2022_aes_256_gcm",
                    [](const std::string& n) { return ss2022_rig(n, "2022-blake3-aes-256-gcm", kKey32); }},
        WorkingCase{"ss2022_chacha20_poly1305",
                    [](const std::string& n) { return ss2022_rig(n, "2022-blake3-chacha20-poly1305", kKey32); }},
        WorkingCase{"ss2022_aes_128_gcm_identity",
                    [](const std::string& n) { return ss2022_rig(n, "2022-blake3-aes-128-gcm", kKey16, kIdentity16); }},
        WorkingCase{"ss2022_aes_256_gcm_identity",
                    [](const std::string& n) { return ss2022_rig(n, "2022-blake3-aes-256-gcm", kKey32, kIdentity32); }},
        WorkingCase{"socks5_open", [](const std::string& n) { return socks5_rig(n, std::nullopt); }},
        WorkingCase{
            "socks5_password",
            [](const std::string& n) { return socks5_rig(n, kSocksUser, kSocksUser.user, kSocksUser.password); }},
        WorkingCase{"trojan_ca_signed", [](const std::string& n) { return trojan_rig(n, TestCertificate::kCaSigned); }},
        WorkingCase{
            "naive_ca_signed",
            [](const std::string& n) { return naive_rig(n, kNaiveUser, kNaiveUser.user, kNaiveUser.password); }}),
    [](const auto& info) { return info.param.name; });

// --- nodes that fail ------------------------------------------------------------

enum class Match { kWhole, kPrefix };

struct FailingCase {
  std::string name;
  std::function<Rig(const std::string& name)> rig;
  // The node's own error; "{port}" stands for the node's port. With kPrefix
  // only its start is fixed (the rest is the system's).
  std::string error;
  Match match = Match::kWhole;
};
void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

std::string with_port(std::string text, unsigned short port) {
  for (size_t at = text.find("{port}"); at != std::string::npos; at = text.find("{port}", at))
    text.replace(at, 6, std::to_string(port));
  return text;
}

class FailingNode : public ::testing::TestWithParam<FailingCase> {
 protected:
  static void SetUpTestSuite() { tester_ = std::make_unique<NodeTester>(); }
  static void TearDownTestSuite() { tester_.reset(); }
  static std::unique_ptr<NodeTester> tester_;
};
std::unique_ptr<NodeTester> FailingNode::tester_;

TEST_P(FailingNode, NamesTheNodesOwnError) {
  ASSERT_TRUE(tester_ && !tester_->via().empty());
  const FailingCase& row = GetParam();
  Rig rig = row.rig(row.name);
  HttpAnswer answer = tester_->test(rig.node, "/" + row.name);
  EXPECT_EQ(answer.status, 500) << answer.body;
  std::string error = error_of(answer);
  std::string expected = "网络错误：代理节点「" + row.name + "」：" + with_port(row.error, rig.node.port);
  if (row.match == Match::kWhole) {
    EXPECT_EQ(error, expected + tester_->route());
  } else {
    EXPECT_TRUE(error.starts_with(expected) && error.ends_with(tester_->route()) &&
                error.size() > expected.size() + tester_->route().size())
        << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ProxyApi, FailingNode,
    ::testing::Values(
        FailingCase{
            "ss2022_key_of_32_bytes_for_128",
            [](const std::string& n) {
              return ss2022_options_rig(n, {.method = "2022-blake3-aes-128-gcm", .key_b64 = kKey16}, kKey32);
            },
            "2022 加密方式的密码必须是 base64 编码的 16 字节密钥（当前为 32 字节），可用 openssl rand -base64 16 生成"},
        // The 2022 reply header is read by the relay after the bridge has
        // answered the client: the failure reaches the user through the
        // node's recent-failure record.
        FailingCase{"ss2022_wrong_salt_echoed",
                    [](const std::string& n) {
                      return ss2022_options_rig(
                          n, {.method = "2022-blake3-aes-256-gcm", .key_b64 = kKey32, .wrong_salt = true}, kKey32);
                    },
                    "Shadowsocks 2022 响应校验失败"},
        FailingCase{"ss2022_wrong_reply_type",
                    [](const std::string& n) {
                      return ss2022_options_rig(
                          n, {.method = "2022-blake3-aes-128-gcm", .key_b64 = kKey16, .wrong_type = true}, kKey16);
                    },
                    "Shadowsocks 2022 响应类型错误"},
        FailingCase{"nobody_listens",
                    [](const std::string& n) { return Rig{make_node(n, "ss", test::free_port(), "x", "aes-128-gcm")}; },
                    "无法连接服务器 127.0.0.1:{port}：Connection refused"},
        FailingCase{"unresolvable_server",
                    [](const std::string& n) {
                      Node node = make_node(n, "socks5", 1080);
                      node.server = "nonexistent.invalid";
                      return Rig{node};
                    },
                    "无法解析服务器地址 nonexistent.invalid：", Match::kPrefix},
        FailingCase{"unknown_kind",
                    [](const std::string& n) {
                      auto echo = std::make_shared<test::EchoServer>();
                      return Rig{make_node(n, "vmess", echo->port(), "x"), echo};
                    },
                    "不支持的节点类型：vmess"},
        FailingCase{"socks5_password_needed", [](const std::string& n) { return socks5_rig(n, kSocksUser); },
                    "SOCKS5 服务器要求的认证方式不受支持（请检查是否需要用户名密码）"},
        FailingCase{"socks5_wrong_password",
                    [](const std::string& n) { return socks5_rig(n, kSocksUser, kSocksUser.user, "wrong"); },
                    "SOCKS5 用户名或密码错误"},
        FailingCase{"naive_no_credentials", [](const std::string& n) { return naive_rig(n, kNaiveUser, "", ""); },
                    "NaiveProxy 用户名或密码错误（HTTP 407）"},
        FailingCase{"naive_wrong_credentials",
                    [](const std::string& n) { return naive_rig(n, kNaiveUser, kNaiveUser.user, "wrong"); },
                    "代理拒绝连接：HTTP/1.0 401 Unauthorized"},
        FailingCase{"naive_port_not_allowed",
                    [](const std::string& n) {
                      return naive_rig(n, std::nullopt, "", "", TestCertificate::kCaSigned,
                                       test::ConnectPorts::kOnly443);
                    },
                    "代理拒绝连接：HTTP/1.1 403 Access violation"},
        FailingCase{"trojan_self_signed",
                    [](const std::string& n) { return trojan_rig(n, TestCertificate::kSelfSigned); },
                    "TLS 握手失败：certificate verify failed（self-signed certificate）"
                    "（服务器使用自签名证书时，可以开启「跳过证书验证」）"},
        FailingCase{"naive_wrong_sni",
                    [](const std::string& n) {
                      Rig rig = naive_rig(n, kNaiveUser, kNaiveUser.user, kNaiveUser.password);
                      rig.node.sni = "wrong.example";
                      return rig;
                    },
                    "TLS 握手失败：certificate verify failed（hostname mismatch）"
                    "（服务器使用自签名证书时，可以开启「跳过证书验证」）"}),
    [](const auto& info) { return info.param.name; });

// ss-server does not answer a client whose password is wrong: the test runs
// into its 15-second limit and says what a Shadowsocks node's silence means.
TEST_F(FailingNode, ShadowsocksWithAWrongPasswordTimesOutWithTheHint) {
  ASSERT_TRUE(tester_ && !tester_->via().empty());
  Rig rig = ss_rig("ss_wrong_password", "aes-256-gcm", "aes-256-gcm", "not-the-secret");
  auto started = Clock::now();
  HttpAnswer answer = tester_->test(rig.node, "/ss_wrong_password");
  auto took = Clock::now() - started;
  EXPECT_EQ(answer.status, 500) << answer.body;
  std::string error = error_of(answer);
  static const std::regex kTimedOut(
      "网络错误：经代理节点访问超时。Shadowsocks 服务器不会对错误的密码做出回应，请检查密码和加密方式是否与服务器一致。"
      "（Operation timed out after 1[45]\\d{3} milliseconds with 0 bytes received（请检查接口地址或代理设置））");
  EXPECT_TRUE(error.ends_with(tester_->route()) &&
              std::regex_match(error.substr(0, error.size() - tester_->route().size()), kTimedOut))
      << error;
  EXPECT_GE(took, 14s);
  EXPECT_LE(took, 17s);
  auto* server = static_cast<test::ShadowsocksServer*>(rig.peer.get());
  EXPECT_EQ(server->targets(), std::vector<std::string>{});
  EXPECT_GE(server->authentication_errors(), 1);
}

// Trojan does not refuse a wrong password: it hands the connection to its
// decoy page, which answers "200 decoy" to whatever arrives. The
// connectivity check expects 204, so the test of such a node fails instead
// of reporting the decoy's answer as success; the page sees nothing and the
// decoy sees the wrong password's hash.
TEST_F(FailingNode, TrojanWithAWrongPasswordGetsTheDecoyNotThePage) {
  ASSERT_TRUE(tester_ && !tester_->via().empty());
  tester_->page().serve(NodeTester::kCheckPath, test::Page{204, {}, ""});
  auto server = std::make_shared<test::TrojanServer>("trojan-secret", TestCertificate::kCaSigned);
  Node node = make_node("trojan_wrong_password", "trojan", server->port(), "not-the-secret");
  node.sni = "localhost";
  HttpAnswer answer = tester_->check(node);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(error_of(answer),
            "网络错误：连通性检查地址应返回 HTTP 204，实际返回 HTTP 200，请求没有到达真正的目标（Trojan "
            "节点密码错误时，服务器会把请求转给伪装站点）" +
                tester_->route());
  EXPECT_TRUE(requests_for(tester_->page(), NodeTester::kCheckPath).empty());
  auto decoy = server->decoy().requests();
  ASSERT_FALSE(decoy.empty());
  EXPECT_TRUE(std::regex_match(decoy[0], std::regex("[0-9a-f]{56}"))) << decoy[0];
  EXPECT_EQ(server->targets(), std::vector<std::string>{});
  EXPECT_EQ(server->relayed(), 1);

  // With the right password the same check passes.
  Node right = node;
  right.password = "trojan-secret";
  EXPECT_EQ(steady(tester_->check(right).json()),
            (Json{{"ok", true}, {"status", 204}, {"ms", 0}, {"via", tester_->via()}}));
}

// A self-signed peer passes once the node skips certificate checks, and
// talvi warns about it on its standard error.
TEST(ProxyApiSkipVerify, SelfSignedPeersPassWithAWarning) {
  NodeTester tester;
  ASSERT_FALSE(tester.via().empty());
  std::vector<Rig> rigs = {
      trojan_rig("trojan-不验证", TestCertificate::kSelfSigned),
      naive_rig("naive-不验证", kNaiveUser, kNaiveUser.user, kNaiveUser.password, TestCertificate::kSelfSigned)};
  for (size_t i = 0; i < rigs.size(); ++i) {
    rigs[i].node.skip_cert_verify = true;
    std::string path = "/skip" + std::to_string(i);
    tester.page().serve(path, test::Page{200, {}, kPageBody});
    HttpAnswer answer = tester.test(rigs[i].node, path);
    EXPECT_EQ(steady(answer.json()), (Json{{"ok", true}, {"status", 200}, {"ms", 0}, {"via", tester.via()}}))
        << rigs[i].node.name;
    expect_page_request(tester, path);
    EXPECT_TRUE(any_contains(rigs[i].carried(), tester.target()));
  }
  ASSERT_EQ(::kill(tester.talvi().pid(), SIGTERM), 0);
  ASSERT_TRUE(tester.talvi().child().wait_exit(20s));
  const std::string& err = tester.talvi().child().err();
  for (const char* name : {"trojan-不验证", "naive-不验证"})
    EXPECT_NE(err.find(std::string("⚠ 节点「") + name + "」跳过 TLS 证书验证，存在中间人攻击风险\n"), std::string::npos)
        << err;
}

// --- conversations --------------------------------------------------------------

Json chunk(Json delta) { return {{"data", {{"choices", Json::array({{{"delta", std::move(delta)}}})}}}}; }
Json done() { return {{"done", true}}; }
Json text_answer(const std::string& text) { return {{"sse", Json::array({chunk({{"content", text}}), done()})}}; }
Json shell_answer(const std::string& id, const std::string& command) {
  Json arguments = {{"command", command}};
  Json call = chunk(
      {{"tool_calls", Json::array({{{"index", 0},
                                    {"id", id},
                                    {"function", {{"name", "run_shell"}, {"arguments", dump_compact(arguments)}}}}})}});
  return {{"sse", Json::array({call, done()})}};
}
Json event(const char* type, Json data) { return {{"type", type}, {"data", std::move(data)}}; }

// A data home with the fake model as the only profile and `proxy` as the
// settings; commands run without asking.
class ProxyChat : public ::testing::Test {
 protected:
  ProxyChat() : workdir_(test::make_temp_dir("talvi-proxy-chat")) {
    page_.serve("/shell", test::Page{200, {}, kPageBody});
  }
  ~ProxyChat() override { fs::remove_all(workdir_); }

  void save(const Proxy& proxy) {
    Profile profile = test::fake_profile(model_);
    profile.api_key = "key";
    Config config;
    config.active = "fake";
    config.profiles = {profile};
    config.proxy = proxy;
    config.agent.workdir = workdir_.string();
    config.agent.confirm_mode = "never";
    ASSERT_TRUE(save_config_to(home_.path() / "config.json", config));
  }

  // A whole run: every event after the session's.
  static std::vector<Json> chat(const LiveTalvi& talvi, const Json& body) {
    EventStream stream(talvi.port(), talvi.request_bytes("POST", "/api/chat", dump_compact(body)));
    EXPECT_EQ(stream.read_head(30s), 200) << stream.head();
    auto first = stream.next(30s);
    EXPECT_TRUE(first && (*first)["type"] == "session") << (first ? dump_compact(*first) : "nothing");
    return stream.rest(60s);
  }

  // The result of the run's one shell command.
  static std::string shell_result(const std::vector<Json>& events) {
    for (const Json& e : events)
      if (e["type"] == "tool_end") return e["data"].value("result", "");
    ADD_FAILURE() << testing::PrintToString(events);
    return {};
  }

  test::TempHome home_;
  test::FakeModel model_;
  PageServer page_;
  fs::path workdir_;
};

TEST_F(ProxyChat, AConversationsNodeCarriesItsModelRequestsWhileTheSettingsGoDirect) {
  test::ShadowsocksServer server("chacha20-ietf-poly1305", "ss-secret");
  Proxy proxy;
  proxy.mode = "none";
  proxy.no_proxy = "";
  proxy.nodes = {make_node("对话节点", "ss", server.port(), "ss-secret", "chacha20-ietf-poly1305")};
  save(proxy);
  LiveTalvi talvi(TALVI_BINARY, talvi_environment());
  const std::string model_target = "127.0.0.1:" + std::to_string(model_.port());

  model_.push(text_answer("经节点回答"));
  EXPECT_EQ(chat(talvi, {{"text", "你好"}, {"proxy_choice", "node:id-对话节点"}}),
            (std::vector<Json>{event("delta", "经节点回答"), event("done", nullptr)}));
  EXPECT_EQ(server.targets(), std::vector<std::string>{model_target});

  model_.push(text_answer("直接回答"));
  EXPECT_EQ(chat(talvi, {{"text", "你好"}}), (std::vector<Json>{event("delta", "直接回答"), event("done", nullptr)}));
  EXPECT_EQ(server.targets(), std::vector<std::string>{model_target}) << "the second run went direct";
  EXPECT_EQ(model_.requests().size(), 2u);
}

// With "apply_to_shell", a command's own HTTP client finds the bridge in the
// proxy variables: a bridge URL of this run's port and password, for the
// node's key.
TEST_F(ProxyChat, ShellCommandsReachTheNodeThroughTheBridge) {
  test::MicroSocks socks;
  Proxy proxy;
  proxy.mode = "node";
  proxy.no_proxy = "";
  proxy.nodes = {make_node("命令节点", "socks5", socks.port())};
  proxy.node = "id-命令节点";
  proxy.apply_to_shell = true;
  save(proxy);
  static const std::regex kBridge(R"(socks5h://n[0-9a-f]{16}:([0-9a-f]+)@127\.0\.0\.1:(\d+))");

  // One command through curl, then the variable itself, in each of two runs
  // of talvi at once.
  LiveTalvi first(TALVI_BINARY, talvi_environment());
  model_.push(shell_answer("c1", "curl -s " + page_.url("/shell") + " && echo && echo \"$ALL_PROXY\""));
  model_.push(text_answer("好"));
  std::string result = shell_result(chat(first, {{"text", "取页面"}}));
  std::smatch first_bridge;
  ASSERT_TRUE(std::regex_search(result, first_bridge, kBridge)) << result;
  EXPECT_EQ(result.substr(0, result.find("\n[退出码")), std::string(kPageBody) + "\n" + first_bridge.str(0)) << result;
  EXPECT_TRUE(result.find("[退出码 0，") != std::string::npos) << result;
  EXPECT_EQ(requests_for(page_, "/shell").size(), 1u);
  std::vector<std::string> targets = socks.targets();
  EXPECT_TRUE(any_contains(targets, "127.0.0.1:" + std::to_string(page_.port()))) << testing::PrintToString(targets);
  EXPECT_TRUE(any_contains(targets, "127.0.0.1:" + std::to_string(model_.port()))) << "the model requests too";

  LiveTalvi second(TALVI_BINARY, talvi_environment());
  model_.push(shell_answer("c2", "echo \"$ALL_PROXY\""));
  model_.push(text_answer("好"));
  std::string echoed = shell_result(chat(second, {{"text", "看变量"}}));
  std::smatch second_bridge;
  ASSERT_TRUE(std::regex_search(echoed, second_bridge, kBridge)) << echoed;
  EXPECT_TRUE(echoed.starts_with(second_bridge.str(0) + "\n")) << echoed;
  EXPECT_NE(first_bridge.str(1), second_bridge.str(1)) << "a new password each run";
  EXPECT_NE(first_bridge.str(2), second_bridge.str(2)) << "a new port each run";
}

// Opens a tunnel to 127.0.0.1:target_port through the SOCKS5 server on
// `port` as a client of the test's own, then says nothing for `pause` before
// sending `request`; answers what came back until the far end closed, or
// until `limit` passed without a byte, or a text saying where it failed.
std::string request_after_a_pause(std::uint16_t port, const std::string& user, const std::string& password,
                                  std::uint16_t target_port, std::chrono::milliseconds pause,
                                  const std::string& request, std::chrono::milliseconds limit) {
  auto socket = connect_loopback(port, 2s);
  if (!socket) return "connect: " + socket.error();
  int fd = socket->get();
  set_socket_timeouts(fd, limit, limit);
  proxy::Socks5ClientHandshake handshake(user, password, {"127.0.0.1", target_port});
  auto step = handshake.start();
  char block[4096];
  while (step.action == proxy::Socks5ClientHandshake::Action::kSend ||
         step.action == proxy::Socks5ClientHandshake::Action::kNeedMore) {
    if (step.action == proxy::Socks5ClientHandshake::Action::kSend && !send_all(fd, step.bytes))
      return "handshake: send failed";
    ssize_t got = ::recv(fd, block, sizeof block, 0);
    if (got <= 0) return "handshake: closed";
    step = handshake.feed(std::string_view(block, static_cast<size_t>(got)));
  }
  if (step.action != proxy::Socks5ClientHandshake::Action::kDone) return "handshake: " + step.error;
  std::string answer = handshake.take_rest();
  std::this_thread::sleep_for(pause);
  if (!send_all(fd, request)) return "request: send failed";
  for (;;) {
    ssize_t got = ::recv(fd, block, sizeof block, 0);
    if (got <= 0) return answer;
    answer.append(block, static_cast<size_t>(got));
  }
}

// A client that waits a moment after the tunnel stands before it speaks
// (as most protocols' clients may) gets its request carried at once. A TLS
// 1.3 server sends its session tickets right after the handshake, so here
// they arrive at the bridge before the client's first bytes.
TEST_F(ProxyChat, ATrojanTunnelCarriesAClientThatSpeaksAfterAPause) {
  test::TrojanServer server("trojan-secret", TestCertificate::kCaSigned);
  page_.serve("/late", test::Page{200, {}, kPageBody});
  Proxy proxy;
  proxy.mode = "node";
  proxy.no_proxy = "127.0.0.1";  // the model direct; shell commands get the bridge
  Node node = make_node("木马", "trojan", server.port(), "trojan-secret");
  node.sni = "localhost";
  proxy.nodes = {node};
  proxy.node = node.id;
  proxy.apply_to_shell = true;
  save(proxy);
  LiveTalvi talvi(TALVI_BINARY, talvi_environment());

  // The bridge's address and this node's credentials, as a command sees them.
  model_.push(shell_answer("c1", "echo \"$ALL_PROXY\""));
  model_.push(text_answer("好"));
  std::string echoed = shell_result(chat(talvi, {{"text", "看变量"}}));
  static const std::regex kBridge(R"(socks5h://(n[0-9a-f]{16}):([0-9a-f]+)@127\.0\.0\.1:(\d+))");
  std::smatch bridge;
  ASSERT_TRUE(std::regex_search(echoed, bridge, kBridge)) << echoed;

  auto started = Clock::now();
  std::string answer = request_after_a_pause(
      static_cast<std::uint16_t>(std::stoi(bridge.str(3))), bridge.str(1), bridge.str(2), page_.port(), 500ms,
      "GET /late HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(page_.port()) + "\r\n\r\n", 8s);
  auto took = Clock::now() - started;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200") && answer.ends_with(kPageBody)) << answer;
  EXPECT_LT(took, 3s) << "the request waited in the bridge";
  EXPECT_EQ(requests_for(page_, "/late").size(), 1u);
}

// --- pasted nodes ---------------------------------------------------------------

// One talvi for the /api/parse_nodes tests; nothing they do is stored.
class ParseNodesRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<test::TempHome>();
    talvi_ = std::make_unique<LiveTalvi>(TALVI_BINARY, talvi_environment());
  }
  static void TearDownTestSuite() {
    talvi_.reset();
    home_.reset();
  }

  // POST /api/parse_nodes with `body` as it is, waiting up to `limit` for the
  // whole answer.
  static HttpAnswer paste(const std::string& body, std::chrono::milliseconds limit = 10s) {
    return test::parse_answer(
        test::http_exchange(talvi_->port(), talvi_->request_bytes("POST", "/api/parse_nodes", body), limit));
  }

  static std::unique_ptr<test::TempHome> home_;
  static std::unique_ptr<LiveTalvi> talvi_;
};
std::unique_ptr<test::TempHome> ParseNodesRoute::home_;
std::unique_ptr<LiveTalvi> ParseNodesRoute::talvi_;

// Bodies without a usable "text" are an empty paste, not a refusal: the
// settings page always gets its two lists. A body nested too deep counts as
// empty even when it does hold a text.
TEST_F(ParseNodesRoute, BodiesWithoutAUsableTextGiveEmptyLists) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string link = "socks5://127.0.0.1:1080";
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"not JSON", "text=" + link},
      {"text a number", R"({"text": 5})"},
      {"text null", R"({"text": null})"},
      {"no text", "{}"},
      {"an array", R"(["socks5://127.0.0.1:1080"])"},
      {"10,000 arrays deep", deep},
      {"a text beside 10,000 arrays", R"({"text":")" + link + R"(","x":)" + deep + "}"},
  };
  for (const auto& [name, body] : bodies) {
    HttpAnswer answer = paste(body);
    EXPECT_EQ(answer.status, 200) << name;
    EXPECT_EQ(answer.body, R"({"nodes":[],"errors":[]})") << name;
  }
  // The same link in a usable body is a node: the cases above did not fail
  // for the link's sake.
  HttpAnswer usable = paste(dump_compact(Json{{"text", link}}));
  Json nodes = usable.json()["nodes"];
  ASSERT_EQ(nodes.size(), 1u) << usable.body;
  EXPECT_EQ(nodes[0]["server"], "127.0.0.1");
}

// The whole answer to a paste of each sort of line, ids aside: nodes with
// their keys in the page's order, line order kept, skipped lines leaving no
// trace, and each error starting with the line's first 40 characters (not
// bytes) and "…".
TEST_F(ParseNodesRoute, AMixedPasteGivesTheseNodesAndErrors) {
  const std::string paste_text =
      "[Proxy]\r\n"
      "ss://YWVzLTI1Ni1nY206c2VjcmV0LXBhc3M=@ss.example.com:8388#%E9%A6%99%E6%B8%AF%2001\r\n"
      "# 备用\n"
      "  trojan://pass%2Bword@tj.example.com:443?sni=cdn.example.com&allowInsecure=1#日本+02\n"
      "\n"
      "美国 03 = ss, 203.0.113.5, 8443, encrypt-method=chacha20-ietf-poly1305, password=\"surge pass\"\n"
      "vmess://eyJ2IjoiMiIsInBzIjoi5Y+w5rm+IiwiYWRkIjoidm0uZXhhbXBsZS5jb20iLCJwb3J0IjoiNDQzIn0=\n"
      "香港高速专线 IPLC 01 = vmess, hk.example.com, 443, username=0b7f3c2e-uuid";
  HttpAnswer answer = paste(dump_compact(Json{{"text", paste_text}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << answer.head;

  static const std::regex kId(R"("id":"n[0-9a-f]{10}")");
  std::set<std::string> ids;
  for (auto it = std::sregex_iterator(answer.body.begin(), answer.body.end(), kId); it != std::sregex_iterator(); ++it)
    ids.insert(it->str());
  EXPECT_EQ(ids.size(), 3u) << "three nodes, three different ids: " << answer.body;
  EXPECT_EQ(std::regex_replace(answer.body, kId, R"("id":"*")"),
            R"({"nodes":[)"
            R"({"id":"*","name":"香港 01","kind":"ss","server":"ss.example.com","port":8388,"username":"",)"
            R"("password":"secret-pass","method":"aes-256-gcm","sni":"","skip_cert_verify":false},)"
            R"({"id":"*","name":"日本 02","kind":"trojan","server":"tj.example.com","port":443,"username":"",)"
            R"("password":"pass+word","method":"","sni":"cdn.example.com","skip_cert_verify":true},)"
            R"({"id":"*","name":"美国 03","kind":"ss","server":"203.0.113.5","port":8443,"username":"",)"
            R"("password":"surge pass","method":"chacha20-ietf-poly1305","sni":"","skip_cert_verify":false}],)"
            R"("errors":[)"
            R"("vmess://eyJ2IjoiMiIsInBzIjoi5Y+w5rm+Iiwi…：暂不支持 vmess:// 链接",)"
            R"("香港高速专线 IPLC 01 = vmess, hk.example.com, …：暂不支持 Surge 的 vmess 类型"]})");
}

// --- a paste as large as a request may be

constexpr size_t kBodyLimit = 32 * 1024 * 1024;  // the server's request body limit

enum class Alphabet { kStandardPadded, kUrlSafeUnpadded };

std::string base64(std::string_view bytes, Alphabet alphabet) {
  const char* table = alphabet == Alphabet::kStandardPadded
                          ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    size_t characters = std::min<size_t>(bytes.size() - i, 3) + 1;
    for (size_t c = 0; c < 4; ++c) {
      if (c < characters) out += table[(group >> (18 - 6 * c)) & 63];
      else if (alphabet == Alphabet::kStandardPadded) out += '=';
    }
  }
  return out;
}

// `text` as a JSON string; the generated texts hold nothing to escape.
std::string quoted(const std::string& text) {
  EXPECT_EQ(text.find_first_of("\"\\\r\n"), std::string::npos) << text;
  return "\"" + text + "\"";
}

// One line of a generated paste and what the answer holds for it, exactly as
// the server writes it: a node after its id (`","name":…}`), an error as a
// JSON string, or nothing for a line that is skipped.
struct PastedLine {
  enum class Gives { kNode, kError, kNothing };
  std::string text;
  Gives gives = Gives::kNothing;
  std::string expected;
};

struct NodeFields {
  std::string name, kind, server;
  int port = 0;
  std::string username, password, method, sni;
  bool skip_cert_verify = false;
};

PastedLine good(std::string text, const NodeFields& node) {
  std::string after_id = "\",\"name\":" + quoted(node.name) + ",\"kind\":" + quoted(node.kind) +
                         ",\"server\":" + quoted(node.server) + ",\"port\":" + std::to_string(node.port) +
                         ",\"username\":" + quoted(node.username) + ",\"password\":" + quoted(node.password) +
                         ",\"method\":" + quoted(node.method) + ",\"sni\":" + quoted(node.sni) +
                         ",\"skip_cert_verify\":" + (node.skip_cert_verify ? "true" : "false") + "}";
  return {std::move(text), PastedLine::Gives::kNode, std::move(after_id)};
}

// The lines generated are ASCII, so their first 40 characters are 40 bytes.
PastedLine bad(std::string text, const std::string& message) {
  std::string error = quoted(text.substr(0, 40) + "…：" + message);
  return {std::move(text), PastedLine::Gives::kError, std::move(error)};
}

PastedLine skipped(std::string text) { return {std::move(text), PastedLine::Gives::kNothing, {}}; }

// Line `i` of the large paste: every kind of link and Surge line, lines that
// fail in known words, and lines that are skipped, in turn. Names are long
// like those of real subscriptions.
PastedLine generated_line(size_t i) {
  const std::string n = std::to_string(i);
  const int port = static_cast<int>(1024 + i % 60000);
  const std::string digit = std::to_string(i % 10);
  const std::string region = "-香港-HK-IPLC-专线-0" + digit + "-倍率1.5-Netflix-ChatGPT-YouTube";
  const std::string area = "-%E9%A6%99%E6%B8%AF-HK-IPLC-%E4%B8%93%E7%BA%BF-0" + digit +
                           "-%E5%80%8D%E7%8E%871.5-Netflix-ChatGPT-YouTube";  // the region, percent-encoded
  const std::string octet = std::to_string(i % 256);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%zx", i % 65536);
  static const std::string kUnsupportedRc4 =
      "不支持的加密方式「rc4-md5」。支持：2022-blake3-aes-128-gcm、2022-blake3-aes-256-gcm、"
      "2022-blake3-chacha20-poly1305、aes-128-gcm、aes-256-gcm、chacha20-ietf-poly1305。"
      "（aes-256-cfb、rc4-md5 等旧的流加密已不安全，不再支持）";
  switch (i % 22) {
    case 0:
      return good("ss://" + base64("aes-256-gcm:pw-" + n, Alphabet::kUrlSafeUnpadded) + "@ss" + n +
                      ".example.com:8388#ss-" + n + area,
                  {.name = "ss-" + n + region, .kind = "ss", .server = "ss" + n + ".example.com", .port = 8388,
                   .password = "pw-" + n, .method = "aes-256-gcm"});
    case 1:
      return good("  ss://chacha20-ietf-poly1305:p%40ss" + n + "@198.51.100." + octet + ":" + std::to_string(port) +
                      "#%E8%8A%82%E7%82%B9%20" + n + area,
                  {.name = "节点 " + n + region, .kind = "ss", .server = "198.51.100." + octet, .port = port,
                   .password = "p@ss" + n, .method = "chacha20-ietf-poly1305"});
    case 2:
      return good("ss://" +
                      base64(std::string("2022-blake3-aes-128-gcm:") + kKey16 + "@[2001:db8::" + hex + "]:443",
                             Alphabet::kUrlSafeUnpadded) +
                      "#whole-" + n + area,
                  {.name = "whole-" + n + region, .kind = "ss", .server = std::string("2001:db8::") + hex,
                   .port = 443, .password = kKey16, .method = "2022-blake3-aes-128-gcm"});
    case 3:
      return good("trojan://secret-" + n + "@tj" + n +
                      ".example.com:443?sni=cdn.example.com&allowInsecure=1&type=tcp#trojan+" + n + area,
                  {.name = "trojan " + n + region, .kind = "trojan", .server = "tj" + n + ".example.com", .port = 443,
                   .password = "secret-" + n, .sni = "cdn.example.com", .skip_cert_verify = true});
    case 4:
      return good("trojan://pa+ss" + n + "@203.0.113.9:8443?peer=peer.example.com#t" + n + area,
                  {.name = "t" + n + region, .kind = "trojan", .server = "203.0.113.9", .port = 8443,
                   .password = "pa+ss" + n, .sni = "peer.example.com"});
    case 5: {
      int socks_port = static_cast<int>(1080 + i % 1000);
      return good("socks5://" + base64("user" + n + ":pw/" + n, Alphabet::kStandardPadded) + "@127.0.0.1:" +
                      std::to_string(socks_port),
                  {.name = "127.0.0.1:" + std::to_string(socks_port), .kind = "socks5", .server = "127.0.0.1",
                   .port = socks_port, .username = "user" + n, .password = "pw/" + n});
    }
    case 6:
      return good("socks5h://alice:p%3Aw" + n + "@proxy.example.com:1081#s5-" + n + area,
                  {.name = "s5-" + n + region, .kind = "socks5", .server = "proxy.example.com", .port = 1081,
                   .username = "alice", .password = "p:w" + n});
    case 7:
      return good("naive+https://user" + n + ":pass" + n + "@naive" + n +
                      ".example.com:443?sni=n.example.com&insecure=1#naive-" + n + area,
                  {.name = "naive-" + n + region, .kind = "naive", .server = "naive" + n + ".example.com",
                   .port = 443, .username = "user" + n, .password = "pass" + n, .sni = "n.example.com",
                   .skip_cert_verify = true});
    case 8:
      return good("https://u:p" + n + "@h" + n + ".example.com:8443/",
                  {.name = "h" + n + ".example.com:8443", .kind = "naive", .server = "h" + n + ".example.com",
                   .port = 8443, .username = "u", .password = "p" + n});
    case 9:
      return good("Surge-ss-" + n + region + " = ss, 192.0.2." + octet +
                      ", 8443, encrypt-method=AES-128-GCM, password=\"pw " + n + "\"",
                  {.name = "Surge-ss-" + n + region, .kind = "ss", .server = "192.0.2." + octet, .port = 8443,
                   .password = "pw " + n, .method = "aes-128-gcm"});
    case 10:
      return good("T" + n + region + " = trojan, t.example.com, 443, password=tp" + n +
                      ", sni=s.example.com, skip-cert-verify=true",
                  {.name = "T" + n + region, .kind = "trojan", .server = "t.example.com", .port = 443,
                   .password = "tp" + n, .sni = "s.example.com", .skip_cert_verify = true});
    case 11:
      return good("S" + n + region + " = socks5, 9.9.9.9, " + std::to_string(port) + ", user" + n + ", pass" + n,
                  {.name = "S" + n + region, .kind = "socks5", .server = "9.9.9.9", .port = port,
                   .username = "user" + n, .password = "pass" + n});
    case 12:
      return good("H" + n + region + " = https, h.example.com, 443, username=hu, password=hp" + n +
                      ", sni=hs.example.com",
                  {.name = "H" + n + region, .kind = "naive", .server = "h.example.com", .port = 443,
                   .username = "hu", .password = "hp" + n, .sni = "hs.example.com"});
    case 13:
      return bad("vmess://" + base64(R"({"v":"2","add":"v)" + n +
                                         R"(.example.com","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811"})",
                                     Alphabet::kStandardPadded),
                 "暂不支持 vmess:// 链接");
    case 14:
      return bad("trojan://pw@host" + n + ".example.com:70000#bad", "端口无效：70000");
    case 15:
      return bad("socks5://host" + n + ".example.com#x", "缺少端口：host" + n + ".example.com");
    case 16:
      return bad("ss://rc4-md5:pw" + n + "@192.0.2.1:80", kUnsupportedRc4);
    case 17:
      return bad("V" + n + " = vmess, v.example.com, 443, username=uuid", "暂不支持 Surge 的 vmess 类型");
    case 18:
      return bad("just some words that are no proxy at all " + n, "不是 Surge 配置行");
    case 19:
      return bad("ss://" + base64("aes-128-gcm:x", Alphabet::kUrlSafeUnpadded) +
                     "@h.example.com:1?plugin=obfs-local%3Bobfs%3Dhttp#p" + n,
                 "暂不支持 Shadowsocks 插件（obfs-local）");
    case 20:
      return bad("trojan://x@h.example.com:443?type=ws#w" + n, "暂不支持 Trojan 的 ws 传输方式（仅支持 TCP+TLS）");
    default:
      return skipped(i % 44 == 21 ? "  # comment " + n + "\r" : "[Proxy " + n + "]");
  }
}

// How many bytes `text` takes inside a JSON string as dump_compact writes
// it; of the characters it escapes the generated lines hold only these.
size_t escaped_size(std::string_view text) {
  return text.size() + static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
           return c == '"' || c == '\\' || c == '\r';
         }));
}

// Generated lines in the body {"text":"…"}, blanks after the string filling
// it to exactly the body limit, and the whole answer the server owes for it
// but for the node ids: "{id}" stands for each.
struct LargePaste {
  std::string body;
  std::string answer;
  size_t lines = 0;
  size_t nodes = 0;
  size_t errors = 0;
};

LargePaste large_paste() {
  constexpr std::string_view kOpen = R"({"text":")";
  constexpr std::string_view kClose = R"("})";
  LargePaste paste;
  std::string text;
  std::string nodes;
  std::string errors;
  size_t size = kOpen.size() + kClose.size();
  for (size_t i = 0;; ++i) {
    PastedLine line = generated_line(i);
    size_t grows = escaped_size(line.text) + (i > 0 ? 2 : 0);  // "\n" is written as two bytes
    if (size + grows > kBodyLimit) break;
    if (i > 0) text += '\n';
    text += line.text;
    size += grows;
    ++paste.lines;
    if (line.gives == PastedLine::Gives::kNode) {
      nodes += (paste.nodes++ > 0 ? ",{\"id\":\"{id}" : "{\"id\":\"{id}") + line.expected;
    } else if (line.gives == PastedLine::Gives::kError) {
      errors += (paste.errors++ > 0 ? "," : "") + line.expected;
    }
  }
  paste.body = "{\"text\":" + dump_compact(Json(text));
  paste.body.append(kBodyLimit - paste.body.size() - 1, ' ');
  paste.body += '}';
  paste.answer = "{\"nodes\":[" + nodes + "],\"errors\":[" + errors + "]}";
  return paste;
}

// The first place where `answer` differs from `expected`, where each "{id}"
// of `expected` stands for "n" and 10 lowercase hex digits; "" when none.
std::string first_difference(const std::string& answer, const std::string& expected) {
  constexpr std::string_view kId = "{id}";
  size_t at = 0;  // in answer
  size_t from = 0;  // in expected
  auto near = [&](size_t position) {
    return " near «" + answer.substr(position > 80 ? position - 80 : 0, 200) + "»";
  };
  for (;;) {
    size_t id = expected.find(kId, from);
    size_t length = (id == std::string::npos ? expected.size() : id) - from;
    if (answer.compare(at, length, expected, from, length) != 0) {
      size_t differs = 0;
      while (at + differs < answer.size() && answer[at + differs] == expected[from + differs]) ++differs;
      return "at byte " + std::to_string(at + differs) + near(at + differs) + ", expected «" +
             expected.substr(from + differs, 120) + "»";
    }
    at += length;
    if (id == std::string::npos) break;
    from = id + kId.size();
    bool is_id = at + 11 <= answer.size() && answer[at] == 'n' &&
                 std::all_of(answer.begin() + static_cast<long>(at) + 1, answer.begin() + static_cast<long>(at) + 11,
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!is_id) return "no node id at byte " + std::to_string(at) + near(at);
    at += 11;
  }
  if (at != answer.size()) return "more after byte " + std::to_string(at) + near(at);
  return "";
}

// A paste that fills the whole request body limit (about 300,000 lines) is
// read as a whole: every line gives its node or its error, in line order, in
// one valid JSON answer, and the server goes on answering. One byte more is
// refused before the body is read.
TEST_F(ParseNodesRoute, APasteAtTheBodyLimitIsReadWholeAndOneByteMoreIsRefused) {
  HttpAnswer meta_before = talvi_->get("/api/proxy_meta");
  ASSERT_EQ(meta_before.status, 200);

  LargePaste large = large_paste();
  ASSERT_EQ(large.body.size(), kBodyLimit);
  EXPECT_GT(large.lines, 250000u);
  EXPECT_LT(large.lines, 350000u);
  HttpAnswer answer = paste(large.body, 120s);
  ASSERT_EQ(answer.status, 200) << answer.head;
  EXPECT_TRUE(Json::accept(answer.body));
  std::string difference = first_difference(answer.body, large.answer);
  EXPECT_TRUE(difference.empty()) << difference << "\n(" << large.lines << " lines, " << large.nodes << " nodes, "
                                  << large.errors << " errors)";

  HttpAnswer meta_after = talvi_->get("/api/proxy_meta");
  EXPECT_EQ(meta_after.status, 200);
  EXPECT_EQ(meta_after.body, meta_before.body);

  // One byte over: the head announces too long a body, and the server closes
  // the connection without an answer and without reading it.
  large.body.insert(large.body.size() - 1, " ");
  ASSERT_EQ(large.body.size(), kBodyLimit + 1);
  EXPECT_EQ(test::http_exchange(talvi_->port(), talvi_->request_bytes("POST", "/api/parse_nodes", large.body), 30s),
            "");
  HttpAnswer meta_last = talvi_->get("/api/proxy_meta");
  EXPECT_EQ(meta_last.status, 200);
  EXPECT_EQ(meta_last.body, meta_before.body);
}

}  // namespace
}  // namespace talvi
