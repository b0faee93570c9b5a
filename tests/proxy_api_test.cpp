// Proxy nodes through the running binary: /api/test_proxy carries a request
// to a loopback page through real peers of every node kind (ss-server, the
// Shadowsocks 2022 test server, microsocks, trojan, stunnel in front of
// tinyproxy) by way of talvi's own SOCKS5 bridge, and names each way a node
// can fail in the node's own words; a conversation with a node of its own
// sends its model requests through that node; shell commands of a run reach
// the bridge through the proxy variables when "apply_to_shell" is on, and a
// client of the bridge that pauses before it speaks is carried at once.
//
// talvi trusts the test CA (SSL_CERT_FILE), so CA-signed peers pass the name
// check and self-signed ones fail it. The node settings have an empty
// no-proxy list unless a test says otherwise: the default one sends
// 127.0.0.1 direct.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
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

}  // namespace
}  // namespace talvi
