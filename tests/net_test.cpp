#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "net/client.h"
#include "support/printers.h"

namespace talvi {
namespace {

TEST(Net, HostOfAUrl) {
  struct Case {
    std::string url, host;
  };
  for (const auto& c : std::vector<Case>{{"https://api.example.com/v1/chat", "api.example.com"},
                                         {"http://user:p@ss@host.cn:8080/x?y", "host.cn"},
                                         {"https://[::1]:8765/", "::1"},
                                         {"example.org", "example.org"},
                                         {"http://h?x=1", "h"},
                                         {"http://h#frag", "h"}})
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(Net, NoProxyMatches) {
  struct Case {
    std::string host, list;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"example.com", ".example.com", true},
                                         {"api.example.com", ".example.com", true},
                                         {"API.Example.com", " example.com ", true},
                                         {"notexample.com", ".example.com", false},
                                         {"example.com.cn", "example.com", false},
                                         {"anything", "a, *", true},
                                         {"localhost", "localhost,127.0.0.1,::1", true},
                                         {"::1", "localhost,127.0.0.1,::1", true},
                                         {"host", ",,", false}})
    EXPECT_EQ(no_proxy_matches(c.host, c.list), c.match) << c.host << " in " << c.list;
}

TEST(Net, ParseProxyAddress) {
  struct Case {
    std::string in;
    Result<std::string> out;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:7890", "http://127.0.0.1:7890"},
           {"  https://p:1 ", "http://p:1"},
           {"SOCKS5H://u:pw@p:1080", "socks5://u:pw@p:1080"},
           {"socks://p:1", "socks5://p:1"},
           {"socks4a://p:1", "socks4a://p:1"},
           {"socks4://p:1", "socks4://p:1"},
           {"", ""},
           {"ftp://p:21", fail("不支持的代理协议：ftp（可用 http / socks5 / socks4）")}})
    EXPECT_EQ(parse_proxy_address(c.in), c.out) << c.in;
}

Proxy with_node(std::string kind) {
  Proxy proxy;
  Node node;
  node.id = "n1";
  node.kind = std::move(kind);
  node.server = "node.example";
  node.port = 443;
  proxy.nodes = {node};
  return proxy;
}

TEST(Net, ConversationProxyChoice) {
  Proxy settings = with_node("ss");
  settings.url = "";
  struct Case {
    Json choice;
    std::string mode_or_error;
  };
  for (const auto& c : std::vector<Case>{{nullptr, "none"},
                                         {"system", "system"},
                                         {"none", "none"},
                                         {"node:n1", "node"},
                                         {"custom", "请先在设置中填写自定义代理地址"},
                                         {"node:", "此对话的代理节点已移除或配置不完整，请重新选择"},
                                         {"node:gone", "此对话的代理节点已移除或配置不完整，请重新选择"},
                                         {"direct", "无效代理选项"},
                                         {7, "代理选项格式无效"}}) {
    auto effective = apply_proxy_choice(settings, c.choice);
    EXPECT_EQ(effective ? effective->mode : effective.error(), c.mode_or_error) << c.choice;
  }
  settings.nodes[0].port = 0;
  EXPECT_FALSE(apply_proxy_choice(settings, "node:n1"));
}

TEST(Net, ResolveProxyByMode) {
  Proxy proxy;
  proxy.mode = "custom";
  proxy.url = "127.0.0.1:7890";
  proxy.no_proxy = "localhost,.internal.example";
  using Route = Result<std::optional<std::string>>;
  EXPECT_EQ(resolve_proxy(proxy, "https://api.example.com/v1"), Route(std::optional<std::string>("http://127.0.0.1:7890")));
  EXPECT_EQ(resolve_proxy(proxy, "https://internal.example/x"), Route(std::nullopt));
  EXPECT_EQ(resolve_proxy(proxy, "https://a.b.internal.example/x"), Route(std::nullopt));
  proxy.url = "ftp://x:1";
  EXPECT_EQ(resolve_proxy(proxy, "https://api.example.com").error(), "不支持的代理协议：ftp（可用 http / socks5 / socks4）");
  proxy.mode = "none";
  EXPECT_EQ(resolve_proxy(proxy, "https://api.example.com"), Route(std::nullopt));

  // Node mode never falls back to a direct connection: the chosen node (else
  // the first) is reached through the local bridge.
  Proxy nodes;
  nodes.mode = "node";
  EXPECT_EQ(resolve_proxy(nodes, "https://api.example.com").error(), "代理模式为「代理节点」，但还没有添加任何节点");
  nodes = with_node("ss");
  nodes.mode = "node";
  Node second = nodes.nodes.front();
  second.id = "n2";
  second.server = "other.example";
  nodes.nodes.push_back(second);
  const std::regex bridge("socks5://(n[0-9a-f]{16}):[0-9a-f]{24}@127\\.0\\.0\\.1:[0-9]+");
  auto key_of = [&](const Proxy& settings) {
    auto routed = resolve_proxy(settings, "https://api.example.com");
    std::smatch match;
    EXPECT_TRUE(routed && *routed && std::regex_match(**routed, match, bridge));
    return match.size() > 1 ? match[1].str() : std::string();
  };
  std::string first = key_of(nodes);
  nodes.node = "n2";
  std::string chosen = key_of(nodes);
  nodes.node = "gone";
  EXPECT_EQ(key_of(nodes), first);
  EXPECT_NE(chosen, first);
  EXPECT_TRUE(resolve_proxy(nodes, "https://localhost/x").value() == std::nullopt);  // no_proxy still applies
}

TEST(Net, SystemProxyTableFromEnvironmentAndDesktop) {
  std::map<std::string, std::string> env = {{"https_proxy", "http://env-https:1"}, {"NO_PROXY", ".corp"}};
  std::map<std::string, std::string> desktop = {
      {"org.gnome.system.proxy/mode", "'manual'"},
      {"org.gnome.system.proxy.https/host", "'desk-https'"},
      {"org.gnome.system.proxy.https/port", "8443"},
      {"org.gnome.system.proxy.http/host", "'desk-http'"},
      {"org.gnome.system.proxy.http/port", "8080"},
      {"org.gnome.system.proxy.socks/host", "'desk-socks'"},
      {"org.gnome.system.proxy.socks/port", "1080"},
      {"org.gnome.system.proxy/ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}};
  auto env_lookup = [&](const char* name) -> std::optional<std::string> {
    auto found = env.find(name);
    return found == env.end() ? std::nullopt : std::optional(found->second);
  };
  auto desktop_lookup = [&](const std::string& schema, const std::string& key) -> std::optional<std::string> {
    auto found = desktop.find(schema + "/" + key);
    return found == desktop.end() ? std::nullopt : std::optional(found->second);
  };
  SystemProxyTable table = build_system_proxy_table(env_lookup, desktop_lookup);
  EXPECT_EQ(table.entries, (std::map<std::string, std::string>{
                               {"https", "http://env-https:1"}, {"http", "http://desk-http:8080"}, {"all", "socks5://desk-socks:1080"}}));
  EXPECT_EQ(table.no_proxy, ".corp");

  env.clear();
  table = build_system_proxy_table(env_lookup, desktop_lookup);
  EXPECT_EQ(table.entries["https"], "http://desk-https:8443");
  EXPECT_EQ(table.no_proxy, "localhost,127.0.0.0/8,::1");

  desktop["org.gnome.system.proxy/mode"] = "'none'";
  EXPECT_TRUE(build_system_proxy_table(env_lookup, desktop_lookup).entries.empty());
  EXPECT_TRUE(build_system_proxy_table(env_lookup, [](const std::string&, const std::string&) {
                return std::optional<std::string>();
              }).entries.empty());
}

TEST(Net, MaskUrl) {
  EXPECT_EQ(mask_url("socks5://key:secret@127.0.0.1:1080"), "socks5://***@127.0.0.1:1080");
  EXPECT_EQ(mask_url("http://127.0.0.1:7890"), "http://127.0.0.1:7890");
  EXPECT_EQ(mask_url("no scheme@host"), "no scheme@host");
  EXPECT_EQ(network_error_text("Failed to connect to socks5://u:p@h:1 port 1"),
            "网络错误：Failed to connect to socks5://***@h:1 port 1（请检查接口地址或代理设置）");
}

TEST(Net, NodeHintOnlyForTimeoutsThroughNodes) {
  const std::string timeout = "网络错误：Operation timed out after 20000 milliseconds（请检查接口地址或代理设置）";
  struct Case {
    std::string kind;
    std::string hint;
  };
  for (const auto& c : std::vector<Case>{{"ss", "Shadowsocks 服务器不会对错误的密码做出回应，请检查密码和加密方式是否与服务器一致"},
                                         {"trojan", "请检查 Trojan 密码、SNI 是否正确"},
                                         {"socks5", "请检查节点是否可用"}}) {
    Proxy proxy = with_node(c.kind);
    proxy.mode = "node";
    proxy.node = "n1";
    EXPECT_EQ(node_hint(proxy, timeout), "网络错误：经代理节点访问超时。" + c.hint +
                                             "。（Operation timed out after 20000 milliseconds（请检查接口地址或代理设置））");
    EXPECT_EQ(node_hint(proxy, "HTTP 401：bad key"), "HTTP 401：bad key");
  }
  EXPECT_EQ(node_hint(with_node("ss"), timeout), timeout) << "not in node mode";
}

TEST(Net, StatusTextKeepsTheStartOfTheBody) {
  EXPECT_EQ(http_status_text(503, "  busy \n"), "HTTP 503：busy");
  EXPECT_EQ(http_status_text(500, ""), "HTTP 500：(无内容)");
  std::string long_body;
  for (int i = 0; i < 1000; ++i) long_body += "错";
  EXPECT_EQ(http_status_text(400, long_body), "HTTP 400：" + long_body.substr(0, 800 * 3));
  EXPECT_EQ(http_status_text(502, "\xff ok"), "HTTP 502：\xEF\xBF\xBD ok");
}

TEST(Net, BodyTextDecodesDeclaredCharsets) {
  struct Case {
    std::string name, content_type, body, text;
  };
  for (const auto& c : std::vector<Case>{
           {"gbk_in_meta", "text/html", "<meta charset=\"gbk\"><p>\xD6\xD0\xCE\xC4</p>", "<meta charset=\"gbk\"><p>中文</p>"},
           {"gb2312_meta_http_equiv", "", "<meta content='text/html; charset=GB2312'>\xD6\xD0", "<meta content='text/html; charset=GB2312'>中"},
           {"big5_header", "text/plain; charset=\"Big5\"", "\xA4\xA4\xA4\xE5", "中文"},
           {"shift_jis_header", "text/html; charset=Shift_JIS", "\x93\xFA\x96\x7B", "日本"},
           {"latin1_is_windows_1252", "text/plain; charset=iso-8859-1", "\x80 caf\xE9", "€ café"},
           {"utf8_default_with_replacement", "text/plain", "ok \xFF", "ok \xEF\xBF\xBD"},
           {"unknown_label_is_utf8", "text/plain; charset=x-unknown", "\xE4\xBD\xA0", "你"},
           {"meta_not_read_for_non_html", "application/json", "charset=gbk \xD6\xD0", "charset=gbk \xEF\xBF\xBD\xEF\xBF\xBD"}}) {
    HttpResponse response;
    if (!c.content_type.empty()) response.headers["content-type"] = c.content_type;
    response.body = c.body;
    EXPECT_EQ(body_text(response, 4000000), c.text) << c.name;
  }
  HttpResponse cut;
  cut.body = "abcdef";
  EXPECT_EQ(body_text(cut, 3), "abc");
}

TEST(Net, ChildProxyEnvironment) {
  Proxy proxy;
  proxy.mode = "custom";
  proxy.url = "socks5h://127.0.0.1:1080";
  EXPECT_TRUE(child_proxy_env(proxy).empty()) << "apply_to_shell is off";
  proxy.apply_to_shell = true;
  auto env = child_proxy_env(proxy);
  std::vector<std::pair<std::string, std::string>> expected;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    expected.emplace_back(name, "socks5h://127.0.0.1:1080");
  expected.emplace_back("NO_PROXY", "localhost,127.0.0.1,::1");
  expected.emplace_back("no_proxy", "localhost,127.0.0.1,::1");
  EXPECT_EQ(env, expected);
  proxy.no_proxy = "*";
  EXPECT_TRUE(child_proxy_env(proxy).empty());
}

TEST(Net, ProxyTestReportsSettingsErrors) {
  Proxy proxy;
  proxy.mode = "custom";
  proxy.url = "ftp://x";
  auto outcome = test_proxy(proxy, "http://check.example/");
  EXPECT_EQ(outcome.http_status, 400);
  EXPECT_EQ(outcome.body, Json({{"error", "不支持的代理协议：ftp（可用 http / socks5 / socks4）"}}));
}

}  // namespace
}  // namespace talvi
