// The MCP rules that need no server: tool names and definitions, result
// texts, import, the augmented PATH and command lookup, not-found texts,
// line splitting, exit texts, message classification and fingerprints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/hash.h"
#include "base/utf8.h"
#include "store/data_home.h"
#include "support/temp_home.h"
#include "store/sessions.h"
#include "tools/mcp/browser.h"
#include "tools/mcp/connection.h"
#include "tools/mcp/launch.h"
#include "tools/mcp/pool.h"
#include "tools/mcp/tools.h"

namespace talvi::mcp {
namespace {

namespace fs = std::filesystem;

McpServer server(std::string id, std::string name) {
  McpServer s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.command = "python3";
  s.enabled = true;
  return s;
}

Json tool(const std::string& name) { return {{"name", name}, {"description", "d"}}; }

std::vector<std::string> names_of(const std::vector<McpToolBinding>& bindings) {
  std::vector<std::string> names;
  for (const auto& binding : bindings) names.push_back(binding.name);
  return names;
}

TEST(McpNaming, NamesAreSanitisedShortenedAndUnique) {
  std::string long_tool(70, 'a');
  std::string long_candidate = "mcp__fs__" + long_tool;
  auto bindings = name_bindings({
      {server("s1", "fs"), Json::array({tool("read"), tool(long_tool), {{"description", "no name"}}, {{"name", 7}}})},
      {server("s2", "fs"), Json::array({tool("read")})},
      {server("mcp-1", "文件"), Json::array({tool("list.all")})},
      {server("s4", "  My Server.v2 "), Json::array({tool("x y")})},
      {server("s6", "my文件"), Json::array({tool("读取")})},
      {server("s5", ""), Json::array({tool("t")})},
  });
  EXPECT_EQ(names_of(bindings), (std::vector<std::string>{
                                    "mcp__fs__read",
                                    long_candidate.substr(0, 57) + "_" + blake3_hex(long_candidate).substr(0, 6),
                                    "mcp__fs__read_" + blake3_hex("s2 read").substr(0, 6),
                                    "mcp__mcp-1__list_all",
                                    "mcp__My_Server_v2__x_y",
                                    "mcp__my______",
                                    "mcp__s5__t",
                                }));
  EXPECT_EQ(bindings[1].name.size(), 64u);
  EXPECT_EQ(bindings[2].server.id, "s2");
  EXPECT_EQ(bindings[3].tool_name, "list.all");
  // The same input gives the same names: what the model was offered resolves.
  EXPECT_EQ(names_of(name_bindings({{server("s1", "fs"), Json::array({tool("read")})}})),
            (std::vector<std::string>{"mcp__fs__read"}));
}

TEST(McpNaming, DefinitionsCompleteTheSchemaAndLabelTheDescription) {
  McpToolBinding bare{"mcp__fs__read", server("s1", "fs"), "read", {{"name", "read"}}};
  EXPECT_EQ(tool_definition(bare),
            Json::parse(R"({"type":"function","function":{"name":"mcp__fs__read","description":"[MCP · fs] ",
                           "parameters":{"type":"object","properties":{}}}})"));

  Json schema = {{"type", "object"}, {"required", {"path"}}, {"additionalProperties", false}};
  std::string long_description(1400, 'x');
  for (int i = 0; i < 200; ++i) long_description += "字";
  McpToolBinding full{"mcp__s9__w", server("s9", ""), "w",
                      {{"name", "w"}, {"description", long_description}, {"inputSchema", schema}}};
  Json definition = tool_definition(full);
  Json parameters = schema;
  parameters["properties"] = Json::object();
  EXPECT_EQ(definition["function"]["parameters"], parameters);
  std::string description = definition["function"]["description"];
  EXPECT_TRUE(description.starts_with("[MCP · s9] xxx"));
  EXPECT_EQ(utf8_length(description), utf8_length("[MCP · s9] ") + 1500);

  McpToolBinding odd{"mcp__fs__o", server("s1", "fs"), "o", {{"name", "o"}, {"inputSchema", "nonsense"}}};
  EXPECT_EQ(tool_definition(odd)["function"]["parameters"], Json::parse(R"({"type":"object","properties":{}})"));
}

TEST(McpResults, ContentPiecesBecomeText) {
  struct Case {
    const char* result;
    std::string text;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"image","data":"AA==","mimeType":"image/png"},{"type":"text","text":"tiny"}]})",
       "[图片 image/png]\ntiny"},
      {R"({"content":[{"type":"audio","mimeType":"audio/wav"},{"type":"resource_link","name":"a.txt","uri":"file:///a"}]})",
       "[音频 audio/wav]\n[资源] a.txt file:///a"},
      {R"({"content":[{"type":"resource","resource":{"uri":"u1","text":"body"}},{"type":"resource","resource":{"uri":"u2","blob":"AA=="}}]})",
       "[资源 u1]\nbody\n[二进制资源 u2]"},
      {R"({"content":[{"type":"widget"},{"type":"text"}]})", ""},
      {R"({"content":[],"structuredContent":{"a":1}})", R"({"a":1})"},
      {R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"a":1}})", "t"},
      {R"({"content":[],"structuredContent":null})", "（工具没有返回内容）"},
      {R"({})", "（工具没有返回内容）"},
      {R"(null)", "（工具没有返回内容）"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(Json::parse(c.result)), c.text) << c.result;

  std::string wide;
  for (int i = 0; i < 100001; ++i) wide += "字";
  std::string cut = result_text({{"content", {{{"type", "text"}, {"text", wide}}}}});
  EXPECT_TRUE(utf8_valid(cut));
  EXPECT_TRUE(cut.ends_with("字\n…（结果过长，已截断）"));
  EXPECT_EQ(utf8_length(cut), 100000 + utf8_length("\n…（结果过长，已截断）"));
  std::string exact(100000, 'a');
  EXPECT_EQ(result_text({{"content", {{{"type", "text"}, {"text", exact}}}}}), exact);
}

TEST(McpImport, ServersFromPastedConfigurations) {
  auto imported = import_servers(R"({"mcpServers": {
      "fs": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-filesystem", 3, true], "env": {"K": "v", "N": 1}},
      "off": {"command": "uvx", "disabled": true, "cwd": "/tmp"}}})");
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ(imported->size(), 2u);
  const McpServer& fs_server = (*imported)[0];
  EXPECT_EQ(fs_server.name, "fs");
  EXPECT_EQ(fs_server.id.size(), 12u);
  EXPECT_TRUE(fs_server.id.starts_with("mcp-"));
  EXPECT_EQ(fs_server.args, (std::vector<std::string>{"-y", "@modelcontextprotocol/server-filesystem", "3", "true"}));
  EXPECT_EQ(fs_server.env, (std::map<std::string, std::string>{{"K", "v"}, {"N", "1"}}));
  EXPECT_TRUE(fs_server.enabled);
  EXPECT_FALSE(fs_server.auto_approve);
  EXPECT_FALSE(fs_server.trust_read_only.has_value());
  EXPECT_FALSE((*imported)[1].enabled);
  EXPECT_EQ((*imported)[1].cwd, "/tmp");
  EXPECT_NE((*imported)[0].id, (*imported)[1].id);

  auto vscode = import_servers(R"({"servers": {"a": {"command": "node"}}})");
  ASSERT_TRUE(vscode);
  EXPECT_EQ(vscode->front().command, "node");
  auto single = import_servers(R"({"command": "uvx", "args": ["mcp-server-time"]})");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->front().args, (std::vector<std::string>{"mcp-server-time"}));

  struct Failure {
    const char* text;
    const char* error;
  };
  const Failure failures[] = {
      {"{oops", "不是有效的 JSON："},
      {R"({"other": 1})", "找不到 mcpServers"},
      {R"([1, 2])", "找不到 mcpServers"},
      {R"({"mcpServers": {"x": {"url": "https://example.com/mcp"}}})",
       "「x」是远程（HTTP）服务，目前只支持本地启动的服务"},
      {R"({"mcpServers": {}})", "没有找到可导入的服务"},
      {R"({"mcpServers": {"y": "npx"}})", "「y」"},
      {R"({"mcpServers": {"z": {"command": "npx", "args": "-y pkg"}}})", "「z」的 args"},
      {R"({"mcpServers": {"w": {"command": "npx", "env": ["A=1"]}}})", "「w」的 env"},
  };
  for (const auto& f : failures) {
    auto result = import_servers(f.text);
    ASSERT_FALSE(result) << f.text;
    EXPECT_TRUE(result.error().starts_with(f.error)) << f.text << " → " << result.error();
  }
}

TEST(McpLaunch, AugmentedPathAddsTheUsualFoldersOnce) {
  fs::path home = test::make_temp_dir("talvi-mcp-home");
  for (const char* sub : {".local/bin", ".cargo/bin", ".nvm/versions/node/v9.11.2/bin",
                          ".nvm/versions/node/v20.1.0/bin", ".nvm/versions/node/v21.0.0", ".nvm/versions/node/lts/bin"})
    fs::create_directories(home / sub);
  std::string expected = "/usr/bin:/bin:/opt/login";
  for (const char* usual : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"})
    if (fs::is_directory(usual)) expected += std::string(":") + usual;
  expected += ":" + (home / ".local/bin").string() + ":" + (home / ".cargo/bin").string() + ":" +
              (home / ".nvm/versions/node/v20.1.0/bin").string();
  EXPECT_EQ(augmented_path("/usr/bin:/bin", {"/opt/login", "/usr/bin", ""}, home), expected);
  fs::remove_all(home);

  struct Order {
    const char* a;
    const char* b;
    bool less;
  };
  const Order orders[] = {{"v9.11.2", "v20.1.0", true}, {"v20.1.0", "v9.11.2", false}, {"v20.1.0", "v20.10.0", true},
                          {"v20.1.0", "v20.1.0", false}, {"lts", "v1.0.0", true},     {"v1.0.0", "lts", false}};
  for (const auto& o : orders) EXPECT_EQ(version_less(o.a, o.b), o.less) << o.a << " < " << o.b;
}

TEST(McpLaunch, OnlyExecutableFilesMatchAPathEntry) {
  fs::path root = test::make_temp_dir("talvi-mcp-find");
  fs::create_directories(root / "a" / "tool");  // a folder of that name
  test::write_text(root / "b" / "tool", "plain file");  // not executable
  test::write_text(root / "c" / "tool", "#!/bin/sh\n");
  ::chmod((root / "c" / "tool").c_str(), 0755);
  std::string path = (root / "a").string() + "::" + (root / "b").string() + ":" + (root / "c").string();
  EXPECT_EQ(find_command("tool", path), root / "c" / "tool");
  EXPECT_EQ(find_command("missing", path), std::nullopt);
  EXPECT_EQ(find_command((root / "b" / "tool").string(), ""), root / "b" / "tool");  // a path need only exist
  EXPECT_EQ(find_command((root / "x").string(), path), std::nullopt);
  fs::remove_all(root);
}

TEST(McpLaunch, NotFoundTextsNameWhatToInstall) {
  const std::string node = "：这个服务需要 Node.js。请先到 https://nodejs.org/zh-cn/download 下载安装（选 LTS 长期支持版），装好后重新打开岚舟";
  const std::string uv = "：这个服务需要 uv。安装方法见 https://docs.astral.sh/uv/getting-started/installation/ ，装好后重新打开岚舟";
  const std::string python = "：这个服务需要 Python。请先到 https://www.python.org/downloads/ 下载安装，装好后重新打开岚舟";
  const std::string other = "。请确认已安装，或填写完整路径";
  const std::string searched = "\n\n已查找的目录：/usr/bin:/bin";
  struct Case {
    std::string command;
    std::string text;
  };
  const Case cases[] = {
      {"npx", "找不到命令「npx」" + node + searched},       {"npm", "找不到命令「npm」" + node + searched},
      {"node", "找不到命令「node」" + node + searched},     {"pnpm", "找不到命令「pnpm」" + node + searched},
      {"yarn", "找不到命令「yarn」" + node + searched},     {"uvx", "找不到命令「uvx」" + uv + searched},
      {"uv", "找不到命令「uv」" + uv + searched},           {"python", "找不到命令「python」" + python + searched},
      {"python3", "找不到命令「python3」" + python + searched}, {"py", "找不到命令「py」" + python + searched},
      {"deno", "找不到命令「deno」" + other + searched},
      {"/opt/node/bin/npx", "找不到命令「/opt/node/bin/npx」" + node},
      {"./server", "找不到命令「./server」" + other},
  };
  for (const auto& c : cases) EXPECT_EQ(not_found_text(c.command, "/usr/bin:/bin"), c.text);
}

TEST(McpLaunch, ChildEnvironmentAndFolder) {
  test::TempHome home;
  McpServer s = server("s1", "x");
  s.command = "  sh ";
  s.args = {"-c", "true"};
  s.env = {{"HTTPS_PROXY", "http://mine:1"}, {"TOKEN", "secret"}};
  Proxy proxy;
  proxy.mode = "custom";
  proxy.url = "socks5://127.0.0.1:7891";
  proxy.no_proxy = "localhost";

  auto plain = launch_options(s, s.args, proxy);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->argv[0].ends_with("/sh"));
  EXPECT_EQ(std::vector<std::string>(plain->argv.begin() + 1, plain->argv.end()), s.args);
  EXPECT_TRUE(plain->unset.empty());
  EXPECT_EQ(plain->set.front().first, "PATH");
  EXPECT_EQ(plain->directory, data_home() / "mcp");
  struct stat info {};
  ASSERT_EQ(::stat((data_home() / "mcp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(plain->stdin_pipe);

  proxy.apply_to_shell = true;
  auto proxied = launch_options(s, s.args, proxy);
  ASSERT_TRUE(proxied);
  std::map<std::string, std::string> set(proxied->set.begin(), proxied->set.end());
  EXPECT_EQ(set["ALL_PROXY"], "socks5h://127.0.0.1:7891");
  EXPECT_EQ(set["NO_PROXY"], "localhost");
  EXPECT_EQ(set["HTTPS_PROXY"], "http://mine:1");  // the server's own values win
  EXPECT_EQ(set["TOKEN"], "secret");
  EXPECT_EQ(proxied->unset.size(), 6u);
  EXPECT_EQ(proxied->set.back(), (std::pair<std::string, std::string>{"TOKEN", "secret"}));

  s.cwd = (home.path() / "work" / "deep").string();
  auto placed = launch_options(s, s.args, proxy);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(fs::is_directory(s.cwd));

  s.command = " \t";
  EXPECT_EQ(launch_options(s, s.args, proxy).error(), "没有填写启动命令");
  s.command = "talvi-no-such-server";
  EXPECT_TRUE(launch_options(s, s.args, proxy).error().starts_with("找不到命令「talvi-no-such-server」。"));
}

TEST(McpLaunch, FingerprintFollowsWhatTheChildGets) {
  McpServer s = server("s1", "x");
  s.args = {"a"};
  Proxy proxy;
  std::string base = launch_fingerprint(s, s.args, proxy);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, launch_fingerprint(s, s.args, proxy));
  EXPECT_NE(base, launch_fingerprint(s, {"b"}, proxy));
  McpServer changed = s;
  changed.env["K"] = "v";
  EXPECT_NE(base, launch_fingerprint(changed, s.args, proxy));
  changed = s;
  changed.cwd = "/tmp";
  EXPECT_NE(base, launch_fingerprint(changed, s.args, proxy));
  changed = s;
  changed.name = "renamed";
  changed.auto_approve = true;
  EXPECT_EQ(base, launch_fingerprint(changed, s.args, proxy));

  proxy.mode = "custom";  // the child does not see it
  EXPECT_EQ(base, launch_fingerprint(s, s.args, proxy));
  proxy.apply_to_shell = true;
  std::string shell = launch_fingerprint(s, s.args, proxy);
  EXPECT_NE(base, shell);
  proxy.url = "http://127.0.0.1:1";
  EXPECT_NE(shell, launch_fingerprint(s, s.args, proxy));
}

TEST(McpWire, LinesAreSplitWithinTheLimit) {
  LineSplitter splitter(8);
  std::vector<std::string> lines;
  splitter.feed("ab\ncd", lines);
  splitter.feed("e\r\n\n0123456789", lines);
  splitter.feed("x\n", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cde\r", "", "01234567", "89x"}));
  splitter.feed("tail", lines);
  EXPECT_EQ(splitter.take_rest(), "tail");
}

TEST(McpWire, ExitTextsAndTheNpmHint) {
  EXPECT_EQ(exit_text(std::nullopt, {}), "服务进程已退出");
  EXPECT_EQ(exit_text(1, {"a", "b"}), "服务进程已退出（退出码 1），最后的输出：\na\nb");
  std::string hint = exit_text(1, {"npm ERR! code ENOTFOUND"});
  EXPECT_TRUE(hint.ends_with("\n\n提示：npm 下载失败。可以在这个服务的「环境变量」里加一行 "
                             "npm_config_registry=https://registry.npmmirror.com 改用国内镜像，或检查代理设置"));

  StderrTail tail;
  for (int i = 0; i < 30; ++i) tail.add("line " + std::to_string(i) + std::string(600, 'x') + "  \r");
  tail.add("   ");
  tail.add("字" + std::string(10, ' '));
  auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_TRUE(lines.front().starts_with("line 11"));
  EXPECT_EQ(utf8_length(lines.front()), 500u);
  EXPECT_EQ(lines.back(), "字");
}

TEST(McpWire, ServerMessagesAreClassified) {
  using Kind = IncomingMessage::Kind;
  struct Case {
    const char* message;
    Kind kind;
    std::optional<std::uint64_t> answer;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", Kind::kRequest, {}, R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {R"({"id":"s1","method":"roots/list"})", Kind::kRequest, {}, R"({"jsonrpc":"2.0","id":"s1","result":{"roots":[]}})"},
      {R"({"id":1,"method":"sampling/createMessage","params":{}})", Kind::kRequest, {},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"岚舟不支持此请求"}})"},
      {R"({"method":"notifications/tools/list_changed"})", Kind::kNotification, {}, "null"},
      {R"({"jsonrpc":"2.0","id":"7","result":{}})", Kind::kAnswer, 7, "null"},
      {R"({"id":12,"error":{"code":1,"message":"x"}})", Kind::kAnswer, 12, "null"},
      {R"({"id":"seven","result":{}})", Kind::kIgnored, {}, "null"},
      {R"({"id":-1,"result":{}})", Kind::kIgnored, {}, "null"},
      {R"({"result":{}})", Kind::kIgnored, {}, "null"},
      {R"("text")", Kind::kIgnored, {}, "null"},
  };
  for (const auto& c : cases) {
    IncomingMessage incoming = classify_message(Json::parse(c.message));
    EXPECT_EQ(incoming.kind, c.kind) << c.message;
    EXPECT_EQ(incoming.answer_id, c.answer) << c.message;
    EXPECT_EQ(incoming.reply, Json::parse(c.reply)) << c.message;
  }
}


TEST(McpBrowser, ScopeAndProfileFollowTheArguments) {
  test::TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string session;
    bool browser;
    std::string scope;
    std::string profile;  // "" none, "shared", "session"
  };
  const Case cases[] = {
      {{"-y", "@playwright/mcp@0.0.86"}, "A", true, "A", "session"},
      {{"-y", "@playwright/mcp@0.0.86"}, "", true, "", "shared"},
      {{"@playwright/mcp"}, "B", true, "B", "session"},
      {{"-y", "@playwright/mcp@0.0.86", "--extension"}, "A", true, "", ""},
      {{"@playwright/mcp", "--user-data-dir=/some/dir"}, "A", true, "", ""},
      {{"@playwright/mcp", "--user-data-dir", "/some/dir"}, "A", true, "", ""},
      {{"@playwright/mcp", "--isolated"}, "A", true, "A", ""},
      {{"@playwright/mcp", "--isolated"}, "", true, "", ""},
      {{"@playwright/mcp", "--isolated=true"}, "A", true, "", ""},
      {{"--cdp-endpoint=http://127.0.0.1:9222", "@playwright/mcp"}, "A", true, "", ""},
      {{"@playwright/mcp", "--endpoint", "ws://x"}, "A", true, "", ""},
      {{"@playwright/mcp", "--user-data-dirs"}, "A", true, "A", "session"},
      {{"-y", "@playwright/mcpx"}, "A", false, "", ""},
      {{"-y", "@modelcontextprotocol/server-everything"}, "A", false, "", ""},
  };
  for (const auto& c : cases) {
    McpServer s = server("srv", "browser");
    s.args = c.args;
    std::string shown = c.args.back() + " in \"" + c.session + "\"";
    EXPECT_EQ(is_browser_server(c.args), c.browser) << shown;
    EXPECT_EQ(s.trusts_read_only(), c.browser) << shown;
    EXPECT_EQ(browser_scope(s, c.session), c.scope) << shown;
    std::vector<std::string> expected = c.args;
    if (c.profile == "shared") expected.insert(expected.end(), {"--user-data-dir", (data_home() / "mcp/browser-profile").string()});
    if (c.profile == "session")
      expected.insert(expected.end(), {"--user-data-dir", (data_home() / "mcp/session-profiles" / blake3_hex(c.session) /
                                                           blake3_hex("srv")).string()});
    EXPECT_EQ(profile_args(s, c.scope), expected) << shown;
  }
}

TEST(McpBrowser, TheMachineAddsWhatItsBrowserNeeds) {
  const std::vector<std::string> preset = {"-y", "@playwright/mcp@0.0.86"};
  BrowserHost bare{false, true, false, std::nullopt};
  BrowserHost debian_root{true, false, false, "/usr/bin/chromium"};
  BrowserHost chrome_desktop{false, true, true, "/usr/bin/chromium"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = preset;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    BrowserHost host;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {preset, debian_root, {"--executable-path", "/usr/bin/chromium", "--no-sandbox", "--headless"}},
      {preset, chrome_desktop, {}},
      {preset, bare, {}},
      {with({"--browser", "firefox"}), debian_root, {"--no-sandbox", "--headless"}},
      {with({"--browser=msedge"}), debian_root, {"--no-sandbox", "--headless"}},
      {with({"--executable-path=/opt/c"}), debian_root, {"--no-sandbox", "--headless"}},
      {with({"--headless", "--no-sandbox"}), debian_root, {"--executable-path", "/usr/bin/chromium"}},
      {with({"--isolated"}), debian_root, {"--executable-path", "/usr/bin/chromium", "--no-sandbox", "--headless"}},
      {with({"--extension"}), debian_root, {}},
      {with({"--cdp-endpoint", "http://x"}), debian_root, {}},
      {{"python3", "server.py"}, debian_root, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(host_args(c.args, c.host), c.added) << c.args.back();

  McpServer browser = server("srv", "browser");
  browser.args = preset;
  EXPECT_EQ(missing_browser_hint(browser, bare),
            "\n\n提示：没有找到 Chrome 或 Chromium 浏览器，请先安装（Debian/Ubuntu：sudo apt install chromium）");
  EXPECT_EQ(missing_browser_hint(browser, debian_root), "");
  browser.args = with({"--extension"});
  EXPECT_EQ(missing_browser_hint(browser, bare), "");
}

TEST(McpBrowser, LaunchPutsTheMachinesOptionsBeforeTheProfile) {
  test::TempHome home;
  McpServer s = server("srv", "browser");
  s.command = "sh";
  s.args = {"-y", "@playwright/mcp@0.0.86"};
  std::vector<std::string> args = profile_args(s, "A");
  auto options = launch_options(s, args, Proxy{});
  ASSERT_TRUE(options) << options.error();
  std::vector<std::string> expected = {options->argv[0], "-y", "@playwright/mcp@0.0.86"};
  for (auto& extra : host_args(s.args, browser_host(current_augmented_path()))) expected.push_back(extra);
  expected.insert(expected.end(), {"--user-data-dir", session_profile_dir("A", "srv").string()});
  EXPECT_EQ(options->argv, expected);
  // The machine's options stay out of the fingerprint: it follows the
  // configured arguments and the profile.
  EXPECT_EQ(launch_fingerprint(s, args, Proxy{}), launch_fingerprint(s, profile_args(s, "A"), Proxy{}));
  EXPECT_NE(launch_fingerprint(s, args, Proxy{}), launch_fingerprint(s, profile_args(s, "B"), Proxy{}));

  make_profile_dir(s, "A");
  for (const fs::path& dir : {session_profiles_dir(), session_profile_root("A"), session_profile_dir("A", "srv")}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
}

TEST(McpBrowser, RelativeOutputPathsBecomeAbsolute) {
  const fs::path workdir = "/home/u/.talvi/mcp";
  const std::string a = "/home/u/.talvi/mcp/.playwright-mcp/";
  struct Case {
    std::string text;
    std::string rewritten;
  };
  const Case cases[] = {
      {"截图已保存到 ./.playwright-mcp/page.png", "截图已保存到 " + a + "page.png"},
      {".playwright-mcp/a.png", a + "a.png"},
      {"/tmp/x/.playwright-mcp/a.png", "/tmp/x/.playwright-mcp/a.png"},
      {"../.playwright-mcp/a.png", "../.playwright-mcp/a.png"},
      {"见 .playwright-mcp/1.png 与 ./.playwright-mcp/2.png。", "见 " + a + "1.png 与 " + a + "2.png。"},
      {"[file](.playwright-mcp/t.md)", "[file](" + a + "t.md)"},
      {"nothing here", "nothing here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_result_paths(c.text, workdir), c.rewritten) << c.text;
}

TEST(McpBrowser, PruningKeepsTheProfilesOfStoredConversations) {
  test::TempHome home;
  fs::create_directories(session_profile_dir("X", "srv"));
  fs::create_directories(session_profile_dir("Y", "srv"));
  prune_session_profiles();  // no conversations at all: nothing is removed
  EXPECT_TRUE(fs::exists(session_profile_root("Y")));

  fs::create_directories(sessions_dir());
  Json session = new_session("x");
  ASSERT_TRUE(save_session(session));
  std::string id = session["id"];
  fs::create_directories(session_profile_dir(id, "srv"));
  prune_session_profiles();
  EXPECT_TRUE(fs::exists(session_profile_dir(id, "srv")));
  EXPECT_FALSE(fs::exists(session_profile_root("X")));
  EXPECT_FALSE(fs::exists(session_profile_root("Y")));
  fs::remove_all(session_profiles_dir());
  prune_session_profiles();  // a missing folder ends the task
}

}  // namespace
}  // namespace talvi::mcp
