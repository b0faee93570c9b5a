// The MCP connection and pool against the scripted stdio server
// (support/mcp_script_server.py): handshake variants, requests the server
// sends back, time limits, stops, huge lines, exits, the failure memory and
// process reuse; and the login shell's PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/utf8.h"
#include "support/temp_home.h"
#include "tools/mcp/connection.h"
#include "tools/mcp/launch.h"
#include "tools/mcp/pool.h"
#include "tools/mcp/tools.h"

namespace talvi::mcp {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

class McpClient : public ::testing::Test {
 protected:
  void SetUp() override { record_ = home_.path() / "received.jsonl"; }

  McpServer script(std::vector<std::string> options, const std::string& id = "s1") {
    McpServer server;
    server.id = id;
    server.name = "script";
    server.command = "python3";
    server.args = {MCP_SCRIPT_SERVER, "--record", record_.string()};
    server.args.insert(server.args.end(), options.begin(), options.end());
    server.enabled = true;
    return server;
  }

  std::shared_ptr<McpConnection> start(McpPool& pool, const McpServer& server) {
    auto connection = pool.get_or_start(StartContext{}, server, false);
    EXPECT_TRUE(connection) << (connection ? "" : connection.error());
    return connection ? *connection : nullptr;
  }

  // Every message the server received, in order.
  std::vector<Json> received() const {
    std::vector<Json> messages;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) messages.push_back(parse_json_or_discarded(line));
    return messages;
  }
  size_t count_method(const std::string& method) const {
    size_t count = 0;
    for (const Json& message : received())
      if (message.is_object() && message.value("method", "") == method) ++count;
    return count;
  }

  test::TempHome home_;
  fs::path record_;
};

Json call(McpConnection& connection, const std::string& tool, const Json& arguments = Json::object(),
          long timeout = 30, const std::atomic<bool>* stop = nullptr) {
  auto result = connection.request("tools/call", {{"name", tool}, {"arguments", arguments}}, timeout, stop);
  return result ? *result : Json(result.error());
}

// Gone, or a zombie that nobody here reaps (its parent ended first).
bool process_gone(int pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.rfind(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(McpClient, HandshakeSurvivesBannersBatchesStringIdsAndPages) {
  const std::vector<std::vector<std::string>> variants = {
      {"--banner"}, {"--batch"}, {"--string-ids"}, {"--notify-before-init", "--pages", "3"}};
  for (const auto& options : variants) {
    McpPool pool;
    auto connection = start(pool, script(options));
    ASSERT_TRUE(connection);
    std::vector<std::string> names;
    for (const Json& tool : connection->tools) names.push_back(tool["name"]);
    EXPECT_EQ(names.size(), 12u) << options[0];
    EXPECT_EQ(names.front(), "echo") << options[0];
    EXPECT_EQ(result_text(call(*connection, "echo", {{"text", "你好"}})), "你好") << options[0];
  }
  // initialize, the notice that it is done, and one tools/list per page.
  std::vector<Json> messages = received();
  size_t last_start = 0;
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].value("method", "") == "initialize") last_start = i;
  ASSERT_GE(messages.size(), last_start + 5);
  std::vector<std::string> methods;
  for (size_t i = last_start; i < last_start + 5; ++i) methods.push_back(messages[i].value("method", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/list",
                                               "tools/list"}));
  const Json& initialize = messages[last_start];
  EXPECT_EQ(initialize["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(initialize["params"]["capabilities"], Json::object());
  EXPECT_EQ(initialize["params"]["clientInfo"]["name"], "talvi");
  EXPECT_EQ(initialize["params"]["clientInfo"]["title"], "岚舟 Talvi");
  EXPECT_EQ(messages[last_start + 2]["params"], Json::object());
  EXPECT_EQ(messages[last_start + 4]["params"], Json({{"cursor", "c2"}}));
}

TEST_F(McpClient, ToolListingStopsAfterTwentyPagesAndHonoursTheCapabilities) {
  {
    McpPool pool;
    auto connection = start(pool, script({"--endless-pages"}));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->tools.size(), 20u);
    EXPECT_EQ(count_method("tools/list"), 20u);
  }
  fs::remove(record_);
  McpPool pool;
  auto connection = start(pool, script({"--no-tools-capability"}));
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->tools.empty());
  EXPECT_EQ(count_method("tools/list"), 0u);
}

TEST_F(McpClient, RequestsFromTheServerGetAnswersWithTheirIdsUnchanged) {
  McpPool pool;
  auto connection = start(pool, script({}));
  ASSERT_TRUE(connection);
  Json answers = Json::parse(result_text(call(*connection, "ping_mid")));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], Json::parse(R"({"jsonrpc":"2.0","id":0,"result":{}})"));
  EXPECT_EQ(answers[1], Json::parse(R"({"jsonrpc":"2.0","id":"s1","result":{"roots":[]}})"));
  for (int i : {2, 3}) {
    EXPECT_EQ(answers[i]["id"], i - 1);
    EXPECT_EQ(answers[i]["error"], Json::parse(R"({"code":-32601,"message":"岚舟不支持此请求"})"));
  }
}

TEST_F(McpClient, TimeLimitAndStopCancelTheRequest) {
  McpPool pool;
  auto connection = start(pool, script({}));
  ASSERT_TRUE(connection);
  EXPECT_EQ(call(*connection, "silent", Json::object(), 1), "等待服务响应超时（1 秒）");

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto started = steady_clock::now();
  EXPECT_EQ(call(*connection, "slow", {{"seconds", 30}}, 300, &stop), "已停止");
  auto took = steady_clock::now() - started;
  stopper.join();
  EXPECT_LT(took, std::chrono::milliseconds(300 + 400));

  // The server records what it reads on its own time.
  std::vector<std::string> reasons;
  for (int i = 0; i < 40 && reasons.size() < 2; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reasons.clear();
    for (const Json& message : received())
      if (message.value("method", "") == "notifications/cancelled") reasons.push_back(message["params"]["reason"]);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"超时", "用户停止"}));
  // The connection goes on serving.
  EXPECT_EQ(result_text(call(*connection, "echo", {{"text", "still here"}})), "still here");
}

TEST_F(McpClient, ErrorsAndStructuredResults) {
  McpPool pool;
  auto connection = start(pool, script({}));
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->request("tools/call", {{"name", "rpc_error"}}, 30).error(), "服务返回错误：bad things");
  EXPECT_EQ(structured_call(*connection, "fail", Json::object(), 30, nullptr).error(), "boom");
  EXPECT_EQ(*structured_call(*connection, "structured", Json::object(), 30, nullptr), Json({{"a", 1}}));
  EXPECT_EQ(*structured_call(*connection, "echo", {{"text", "t"}}, 30, nullptr), Json("t"));
}

TEST_F(McpClient, ATwentyMebibyteLineArrivesWhole) {
  McpPool pool;
  auto connection = start(pool, script({}));
  ASSERT_TRUE(connection);
  Json result = call(*connection, "big", {{"mib", 20}}, 120);
  ASSERT_TRUE(result.is_object()) << result;
  const std::string& text = result["content"][0]["text"].get_ref<const std::string&>();
  EXPECT_EQ(text.size(), 20u << 20);
  EXPECT_TRUE(text.starts_with("abcdefghij"));
  EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

TEST_F(McpClient, AnExitIsDescribedWithTheLastLinesOfErrorOutput) {
  McpPool pool;
  auto connection = start(pool, script({"--stderr-flood", "50"}));
  ASSERT_TRUE(connection);
  std::string text = call(*connection, "exit", {{"code", 3}});
  const std::string head = "服务进程已退出（退出码 3），最后的输出：\n";
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 200);
  std::vector<std::string> lines;
  for (size_t at = head.size(); at <= text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_TRUE(lines.front().starts_with("line 31 ")) << lines.front().substr(0, 20);
  EXPECT_EQ(utf8_length(lines.front()), 500u);
  EXPECT_EQ(lines.back(), "bye");
  EXPECT_FALSE(connection->alive());
  EXPECT_EQ(call(*connection, "echo", {{"text", "x"}}), text);  // gone stays gone
}

TEST_F(McpClient, AFailedStartIsRememberedForItsFingerprint) {
  McpPool pool;
  McpServer server = script(
      {"--exit-during-init", "1", "--stderr-line", "npm ERR! code ENOTFOUND", "--stderr-line", "npm ERR! network"});
  auto first = pool.get_or_start(StartContext{}, server, false);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with(
      "服务进程已退出（退出码 1），最后的输出：\nnpm ERR! code ENOTFOUND\nnpm ERR! network\n\n提示：npm 下载失败。"))
      << first.error();
  EXPECT_EQ(pool.status()["s1"].error, first.error());
  EXPECT_FALSE(pool.status()["s1"].running);

  auto again = pool.get_or_start(StartContext{}, server, false);
  EXPECT_EQ(again.error(), first.error());
  EXPECT_EQ(count_method("initialize"), 1u);  // nothing was started the second time
  EXPECT_FALSE(pool.get_or_start(StartContext{}, server, true));  // a test always starts afresh
  EXPECT_EQ(count_method("initialize"), 2u);
  server.env["FIXED"] = "1";  // a changed server is tried at once
  EXPECT_FALSE(pool.get_or_start(StartContext{}, server, false));
  EXPECT_EQ(count_method("initialize"), 3u);

  McpServer missing = script({});
  missing.command = "npx-talvi-missing";
  EXPECT_TRUE(pool.get_or_start(StartContext{}, missing, false).error().starts_with("找不到命令「npx-talvi-missing」"));
}

TEST_F(McpClient, PoolReusesAProcessUntilItsLaunchChanges) {
  McpPool pool;
  McpServer server = script({});
  auto first = start(pool, server);
  ASSERT_TRUE(first);
  int pid = first->pid();
  EXPECT_EQ(start(pool, server)->pid(), pid);
  McpServer renamed = server;
  renamed.name = "other name";
  renamed.auto_approve = true;
  EXPECT_EQ(start(pool, renamed)->pid(), pid);
  EXPECT_TRUE(pool.status()["s1"].running);
  Json listed = pool.status()["s1"].tools;
  ASSERT_EQ(listed.size(), 12u);
  EXPECT_EQ(listed[0]["name"], "echo");
  EXPECT_TRUE(listed[0]["description"].is_string());
  EXPECT_TRUE(pool.status()["s1"].error.is_null());

  McpServer changed = server;
  changed.env["MODE"] = "new";
  first.reset();
  int new_pid = start(pool, changed)->pid();
  EXPECT_NE(new_pid, pid);
  EXPECT_TRUE(process_gone(pid));

  // Saving the settings ends what changed or went away, and leaves the rest.
  McpServer second = script({}, "s2");
  int second_pid = start(pool, second)->pid();
  McpServer disabled = changed;
  disabled.enabled = false;
  pool.apply_server_changes({changed, second}, {disabled, second});
  EXPECT_TRUE(process_gone(new_pid));
  EXPECT_EQ(::kill(second_pid, 0), 0);
  pool.prune({});
  EXPECT_TRUE(process_gone(second_pid));
  EXPECT_FALSE(pool.status()["s2"].running);
}

TEST_F(McpClient, ShutdownEndsServersAndWhatTheyLeftBehind) {
  McpPool pool;
  // A server that starts a daemon in a session of its own before it serves:
  // the daemon is no member of the server's group.
  fs::path daemon_pid = home_.path() / "daemon.pid";
  McpServer server = script({});
  server.command = "/bin/sh";
  server.args = {"-c", "setsid sleep 300 & echo $! > " + daemon_pid.string() + "; exec python3 " +
                           std::string(MCP_SCRIPT_SERVER)};
  auto connection = start(pool, server);
  ASSERT_TRUE(connection);
  int pid = connection->pid();
  auto text = read_file(daemon_pid);
  ASSERT_TRUE(text);
  int daemon = std::stoi(*text);
  connection.reset();
  auto started = steady_clock::now();
  pool.shutdown_all();
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(process_gone(daemon));
}

// A server that counts as a browser run per conversation ("--isolated"), but
// is the scripted one: the words after the script reach only sh's $0 and $1.
McpServer per_conversation(const std::string& record) {
  McpServer server;
  server.id = "iso";
  server.name = "iso";
  server.command = "/bin/sh";
  server.args = {"-c", "exec python3 '" + std::string(MCP_SCRIPT_SERVER) + "' --record '" + record + "'",
                 "@playwright/mcp", "--isolated"};
  server.enabled = true;
  return server;
}

TEST_F(McpClient, IdleConversationConnectionsCloseUnlessACallHoldsThem) {
  McpPool pool;
  McpServer server = per_conversation(record_.string());
  StartContext a{"conversation-a", {}, {}};
  auto connection = pool.get_or_start(a, server, false);
  ASSERT_TRUE(connection) << connection.error();
  int pid = (*connection)->pid();
  auto listed = pool.session_connections();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].server, "iso");
  EXPECT_EQ(listed[0].session, "conversation-a");
  EXPECT_EQ(listed[0].closes_in, 600 - listed[0].idle);
  EXPECT_NE(pool.get_or_start(StartContext{"conversation-b", {}, {}}, server, false).value()->pid(), pid);
  EXPECT_EQ(pool.get_or_start(StartContext{}, server, false).value()->pid(),
            pool.get_or_start(StartContext{}, server, false).value()->pid());

  // In a call: the connection stays, however idle.
  std::thread call([c = *connection] { (void)c->request("tools/call", {{"name", "slow"}, {"arguments", {{"seconds", 2}}}}, 30); });
  connection->reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pool.reap_idle(std::chrono::seconds(0));  // B's, held by nobody, goes
  listed = pool.session_connections();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].session, "conversation-a");
  EXPECT_EQ(::kill(pid, 0), 0);
  call.join();

  // Idle and held by nobody: closed; the shared one stays.
  pool.reap_idle(std::chrono::seconds(0));
  EXPECT_TRUE(pool.session_connections().empty());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(pool.status()["iso"].running);
}

TEST_F(McpClient, TheReaperRunsOnItsOwnWithAShortenedLimit) {
  test::ScopedEnv limit("TALVI_MCP_IDLE_SECONDS", "2");
  McpPool pool;
  auto connection = pool.get_or_start(StartContext{"conversation-a", {}, {}}, per_conversation(record_.string()), false);
  ASSERT_TRUE(connection) << connection.error();
  int pid = (*connection)->pid();
  EXPECT_LE(pool.session_connections().at(0).closes_in, 2);
  connection->reset();
  for (int i = 0; i < 100 && !pool.session_connections().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(pool.session_connections().empty());
  EXPECT_TRUE(process_gone(pid));
}

TEST(McpLoginShell, PathComesFromTheShellBetweenMarkers) {
  fs::path dir = test::make_temp_dir("talvi-shell");
  fs::path shell = dir / "shell";
  test::write_text(shell,
                   "#!/bin/sh\necho 'welcome: PATH=/not/this'\nPATH=/opt/from-shell:relative:/usr/bin\nexport PATH\n"
                   "exec /bin/sh -c \"$2\"\n");
  ::chmod(shell.c_str(), 0755);
  EXPECT_EQ(ask_login_shell_path(shell.string(), std::chrono::seconds(3)),
            (std::vector<std::string>{"/opt/from-shell", "/usr/bin"}));

  fs::path slow = dir / "slow";
  test::write_text(slow, "#!/bin/sh\nsleep 20\n");
  ::chmod(slow.c_str(), 0755);
  auto started = steady_clock::now();
  EXPECT_TRUE(ask_login_shell_path(slow.string(), std::chrono::milliseconds(300)).empty());
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(2));

  EXPECT_TRUE(ask_login_shell_path("", std::chrono::seconds(3)).empty());
  EXPECT_TRUE(ask_login_shell_path("sh", std::chrono::seconds(3)).empty());
  EXPECT_TRUE(ask_login_shell_path("/bin/false", std::chrono::seconds(3)).empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvi::mcp
