// MCP servers through the running binary: the fake model calls their tools
// in chat runs (approvals, results, stops), the settings routes test, import
// and change them, and no server process outlives what should end it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "store/config.h"
#include "tools/mcp/launch.h"
#include "support/fake_model.h"
#include "support/child.h"
#include "support/live_talvi.h"
#include "support/printers.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using test::EventStream;
using test::FakeModel;
using test::LiveTalvi;
using test::argv_of;
using test::process_running;
using test::processes_with;
using test::read_all;
using test::wait_for;
using namespace std::chrono_literals;

const std::string kScript = MCP_SCRIPT_SERVER;
const fs::path kPeers = MCP_PEERS_DIR;
const std::string kMirrorHint =
    "\n\n提示：npm 下载失败。可以在这个服务的「环境变量」里加一行 npm_config_registry=https://registry.npmmirror.com "
    "改用国内镜像，或检查代理设置";

// ----- the fake model's answers

Json chunk(Json delta) { return {{"data", {{"choices", Json::array({{{"delta", std::move(delta)}}})}}}}; }
Json done() { return {{"done", true}}; }
Json text_answer(const std::string& text) { return {{"sse", Json::array({chunk({{"content", text}}), done()})}}; }

struct Call {
  std::string id;
  std::string name;
  Json arguments = Json::object();
};
// One assistant message calling every tool of `calls`.
Json calls_answer(const std::vector<Call>& calls) {
  Json events = Json::array();
  for (size_t i = 0; i < calls.size(); ++i)
    events.push_back(chunk({{"tool_calls", Json::array({{{"index", i},
                                                          {"id", calls[i].id},
                                                          {"function",
                                                           {{"name", calls[i].name},
                                                            {"arguments", dump_compact(calls[i].arguments)}}}}})}}));
  events.push_back(done());
  return {{"sse", std::move(events)}};
}

Json event(const char* type, Json data) { return {{"type", type}, {"data", std::move(data)}}; }

// Approval ids and tool durations made fixed.
std::vector<Json> normalised(std::vector<Json> events) {
  for (Json& e : events) {
    if (e["type"] == "approval") e["data"]["id"] = "…";
    if (e["type"] == "tool_end") e["data"]["ms"] = 0;
  }
  return events;
}

// The data of the tool_end event of call `id` (null when there is none).
Json tool_end(const std::vector<Json>& events, const std::string& id) {
  for (const Json& e : events)
    if (e["type"] == "tool_end" && e["data"]["id"] == id) return e["data"];
  return nullptr;
}

std::vector<std::string> types_of(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const Json& e : events) types.push_back(e["type"]);
  return types;
}

// The tool names a chat request offered the model.
std::vector<std::string> offered(const test::RecordedRequest& request) {
  std::vector<std::string> names;
  for (const Json& tool : Json::parse(request.body).value("tools", Json::array()))
    names.push_back(tool["function"]["name"]);
  return names;
}
Json offered_tool(const test::RecordedRequest& request, const std::string& name) {
  for (const Json& tool : Json::parse(request.body).value("tools", Json::array()))
    if (tool["function"]["name"] == name) return tool;
  return nullptr;
}
bool offers_mcp(const test::RecordedRequest& request) {
  auto names = offered(request);
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("mcp__"); });
}

// ----- servers and their processes

// The scripted server, enabled, started with `extra` after its path.
McpServer scripted(const std::string& id, const std::string& name, std::vector<std::string> extra = {}) {
  McpServer server;
  server.id = id;
  server.name = name;
  server.command = "python3";
  server.args = {kScript};
  server.args.insert(server.args.end(), extra.begin(), extra.end());
  server.enabled = true;
  return server;
}

Json server_json(const McpServer& server) {
  Config holder;
  holder.mcp = {server};
  return config_to_json(holder)["mcp"][0];
}

// The tools the scripted server lists, as the status and test routes show
// them: read from the script's own table.
Json scripted_tools() {
  static const Json tools = [] {
    auto listed = test::run({"python3", "-c",
                             "import importlib.util, json, sys\n"
                             "spec = importlib.util.spec_from_file_location('script', sys.argv[1])\n"
                             "script = importlib.util.module_from_spec(spec)\n"
                             "spec.loader.exec_module(script)\n"
                             "print(json.dumps([{'name': t['name'], 'description': t['description']} for t in script.TOOLS]))",
                             kScript});
    auto parsed = parse_json(listed.out);
    return parsed && parsed->is_array() ? *parsed : Json();
  }();
  EXPECT_TRUE(tools.is_array() && tools.size() > 1) << tools;
  return tools;
}

bool ends_within(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The lines of a --record file, parsed.
std::vector<Json> recorded(const fs::path& file) {
  std::vector<Json> messages;
  std::istringstream lines(read_all(file));
  for (std::string line; std::getline(lines, line);)
    if (auto parsed = parse_json(line)) messages.push_back(*parsed);
  return messages;
}

void write_program(const fs::path& path, const std::string& text) {
  test::write_text(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class McpApi : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir("talvi-mcp-api"); }
  void TearDown() override {
    talvi_.reset();
    fs::remove_all(dir_);
  }

  // A configuration on the fake model with `servers` and confirm mode `confirm`.
  Config config_with(std::vector<McpServer> servers, const std::string& confirm = "never") {
    Profile profile = test::fake_profile(model_);
    profile.api_key = "sk-fake-model-key";
    Config config;
    config.active = "fake";
    config.profiles = {profile};
    config.proxy.mode = "none";
    config.agent.workdir = dir_.string();
    config.agent.confirm_mode = confirm;
    config.mcp = std::move(servers);
    return config;
  }
  void start(const Config& config, const std::map<std::string, std::string>& env = {}) {
    talvi_.reset();
    ASSERT_TRUE(save_config_to(home_.path() / "config.json", config));
    talvi_ = std::make_unique<LiveTalvi>(TALVI_BINARY, env);
  }

  std::unique_ptr<EventStream> chat(const std::string& text) {
    auto stream = std::make_unique<EventStream>(
        talvi_->port(), talvi_->request_bytes("POST", "/api/chat", dump_compact(Json{{"text", text}})));
    EXPECT_EQ(stream->read_head(), 200) << stream->head() << stream->rest_of_body();
    return stream;
  }
  // A whole run without approvals: its events after the session event.
  std::vector<Json> turn(const std::string& text) {
    auto stream = chat(text);
    auto events = stream->rest(60s);
    EXPECT_FALSE(events.empty());
    if (!events.empty()) events.erase(events.begin());
    EXPECT_TRUE(!events.empty() && events.back() == event("done", nullptr)) << dump_compact(events);
    return events;
  }
  // The process id the scripted server's `pid` tool answers in a fresh run.
  int pid_from_a_turn(const std::string& tool) {
    model_.push(calls_answer({{"p", tool}}));
    model_.push(text_answer("好"));
    Json end = tool_end(turn("进程号"), "p");
    EXPECT_EQ(end["status"], "ok") << end;
    return end["status"] == "ok" ? std::stoi(end["result"].get<std::string>()) : -1;
  }

  Json status() { return talvi_->get("/api/mcp/status").json(); }

  test::TempHome home_;
  FakeModel model_;
  fs::path dir_;
  std::unique_ptr<LiveTalvi> talvi_;
};

// Smart mode asks before a server's tool unless the server trusts its
// read-only tools or was allowed for good; "persist" stores that allowance.
TEST_F(McpApi, SmartModeAsksUntilTheServerIsAllowedForGood) {
  McpServer asking = scripted("srv-a", "my script");
  McpServer trusting = scripted("srv-trusted", "");
  trusting.trust_read_only = true;
  start(config_with({asking, trusting}, "smart"));

  model_.push(calls_answer({{"c1", "mcp__srv-trusted__env"}, {"c2", "mcp__my_script__env"}}));
  model_.push(text_answer("看完了"));
  auto stream = chat("看看环境");
  auto first = stream->until("approval");
  ASSERT_EQ(types_of(first), (std::vector<std::string>{"session", "tool_start", "tool_end", "tool_start", "approval"}));
  EXPECT_EQ(first[2]["data"]["status"], "ok") << "a read-only tool of a trusting server runs without asking";
  EXPECT_EQ(normalised({first[4]}), (std::vector<Json>{event("approval", {{"id", "…"},
                                                                          {"kind", "mcp:srv-a"},
                                                                          {"title", "调用 MCP 工具 my script · env"},
                                                                          {"detail", "服务：my script\n工具：env\n\n{}"}})}));
  std::string approval = first[4]["data"]["id"];
  EXPECT_EQ(talvi_->post("/api/approve", {{"id", approval}, {"ok", true}, {"persist", true}}).body, R"({"ok":true})");
  auto rest = stream->rest();
  ASSERT_EQ(types_of(rest), (std::vector<std::string>{"tool_end", "delta", "done"}));
  EXPECT_EQ(rest[0]["data"]["status"], "ok");
  Json env = Json::parse(rest[0]["data"]["result"].get<std::string>());
  EXPECT_EQ(env["cwd"], (home_.path() / "mcp").string()) << "an empty working folder is the data home's mcp folder";
  EXPECT_EQ(load_config_from(home_.path() / "config.json").agent.always_allow, std::vector<std::string>{"mcp:srv-a"});

  // What the model was offered: names from the server's name (else its id).
  auto requests = model_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(offered_tool(requests[0], "mcp__my_script__env"),
            Json::parse(R"({"type":"function","function":{"name":"mcp__my_script__env",
                            "description":"[MCP · my script] Its environment and working folder.",
                            "parameters":{"type":"object","properties":{}}}})"));
  EXPECT_EQ(offered_tool(requests[0], "mcp__srv-trusted__echo")["function"]["parameters"],
            Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})"));

  // A later conversation: the allowed server runs at once; the trusting one
  // still asks for a tool that is not marked read-only.
  model_.push(calls_answer({{"c3", "mcp__my_script__echo", {{"text", "再来"}}},
                            {"c4", "mcp__srv-trusted__echo", {{"text", "不行"}}}}));
  model_.push(text_answer("好"));
  auto later = chat("再来一次");
  auto asked = later->until("approval");
  ASSERT_EQ(types_of(asked), (std::vector<std::string>{"session", "tool_start", "tool_end", "tool_start", "approval"}));
  EXPECT_EQ(asked[2]["data"]["result"], "再来");
  EXPECT_EQ(asked[4]["data"]["kind"], "mcp:srv-trusted");
  EXPECT_EQ(asked[4]["data"]["title"], "调用 MCP 工具 srv-trusted · echo");
  EXPECT_EQ(talvi_->post("/api/approve", {{"id", asked[4]["data"]["id"]}, {"ok", false}}).body, R"({"ok":true})");
  auto ended = later->rest();
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended[0]["data"]["status"], "rejected");
  EXPECT_EQ(load_config_from(home_.path() / "config.json").agent.always_allow, std::vector<std::string>{"mcp:srv-a"});
}

// The reference servers from npm: an image among text pieces, and a read
// outside the server's folder that the server refuses.
TEST_F(McpApi, ResultsOfTheReferenceServersBecomeText) {
  if (!fs::exists(kPeers / ".bin" / "mcp-server-everything")) GTEST_SKIP() << "tests/mcp: npm ci has not run";
  fs::path allowed = dir_ / "allowed";
  fs::path outside = dir_ / "outside";
  test::write_text(allowed / "note.txt", "里面的文件");
  test::write_text(outside / "secret.txt", "外面的文件");
  McpServer everything;
  everything.id = "srv-everything";
  everything.name = "everything";
  everything.command = (kPeers / ".bin" / "mcp-server-everything").string();
  everything.args = {"stdio"};
  everything.enabled = true;
  McpServer files;
  files.id = "srv-files";
  files.name = "my files";
  files.command = (kPeers / ".bin" / "mcp-server-filesystem").string();
  files.args = {allowed.string()};
  files.enabled = true;
  start(config_with({everything, files}));

  model_.push(calls_answer({{"i", "mcp__everything__get-tiny-image"},
                            {"in", "mcp__my_files__read_text_file", {{"path", (allowed / "note.txt").string()}}},
                            {"out", "mcp__my_files__read_text_file", {{"path", (outside / "secret.txt").string()}}}}));
  model_.push(text_answer("好"));
  auto events = turn("读文件");
  EXPECT_EQ(normalised({event("tool_end", tool_end(events, "i"))}),
            (std::vector<Json>{event("tool_end", {{"id", "i"},
                                                  {"result", "Here's the image you requested:\n[图片 image/png]\n"
                                                             "The image above is the MCP logo."},
                                                  {"ms", 0},
                                                  {"status", "ok"}})}));
  EXPECT_EQ(tool_end(events, "in")["result"], "里面的文件");
  Json refused = tool_end(events, "out");
  EXPECT_EQ(refused["status"], "failed");
  std::string text = refused["result"];
  EXPECT_TRUE(text.starts_with("工具返回错误：Access denied - path outside allowed directories")) << text;
  EXPECT_EQ(text.find("外面的文件"), std::string::npos);

  auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string description = offered_tool(requests[0], "mcp__everything__get-tiny-image")["function"]["description"];
  EXPECT_TRUE(description.starts_with("[MCP · everything] ")) << description;
  EXPECT_NE(offered_tool(requests[0], "mcp__my_files__list_directory"), nullptr);
  Json messages = Json::parse(requests[1].body)["messages"];
  EXPECT_EQ(messages.back()["content"], text) << "the model reads the same text";
}

// The child's environment: PATH as talvi finds programs (inherited entries
// first, then the login shell's, then the usual install folders), the
// server's own variables, the proxy when it applies to programs; a masked
// value sent back by the settings dialog reaches the child as the secret.
TEST_F(McpApi, TheServerStartsWithTheFoundPathItsVariablesAndTheProxy) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  fs::path bin = dir_ / "bin";
  fs::path user = dir_ / "user";
  for (const char* sub : {".local/bin", ".cargo/bin", ".nvm/versions/node/v9.11.2/bin",
                          ".nvm/versions/node/v20.1.0/bin", ".nvm/versions/node/v18.0.0/bin"})
    fs::create_directories(user / sub);
  fs::create_directories(bin);
  fs::path shell = dir_ / "login-shell";
  write_program(shell,
                "#!/bin/sh\n"
                "echo 'welcome from the profile'\n"
                "PATH=\"/opt/talvi-login/bin:$PATH\" exec /bin/sh -c \"$2\"\n");
  std::string inherited = bin.string() + ":/usr/bin:/bin";
  std::string expected = inherited + ":/opt/talvi-login/bin";
  for (const char* usual : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"})
    if (fs::is_directory(usual)) expected += std::string(":") + usual;
  expected += ":" + (user / ".local/bin").string() + ":" + (user / ".cargo/bin").string() + ":" +
              (user / ".nvm/versions/node/v20.1.0/bin").string();

  McpServer server = scripted("srv-env", "env");
  server.env = {{"TALVI_PLAIN", "plain value"}, {"TALVI_KEY", "sk-mcp-secret-0042"}};
  Config config = config_with({server});
  config.proxy.mode = "custom";
  config.proxy.url = "http://127.0.0.1:7890";
  config.proxy.apply_to_shell = true;
  start(config, {{"PATH", inherited}, {"SHELL", shell.string()}, {"HOME", user.string()}});

  model_.push(calls_answer({{"e", "mcp__env__env"}}));
  model_.push(text_answer("好"));
  Json end = tool_end(turn("环境"), "e");
  ASSERT_EQ(end["status"], "ok") << end;
  Json env = Json::parse(end["result"].get<std::string>());
  EXPECT_EQ(env["PATH"], expected);
  EXPECT_EQ(env["TALVI_PLAIN"], "plain value");
  EXPECT_EQ(env["TALVI_KEY"], "sk-mcp-secret-0042");
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    EXPECT_EQ(env.value(name, ""), "http://127.0.0.1:7890") << name;
  EXPECT_EQ(env.value("NO_PROXY", ""), "localhost,127.0.0.1,::1");
  EXPECT_EQ(env.value("no_proxy", ""), "localhost,127.0.0.1,::1");

  // The dialog holds the key only masked; its test starts the server with
  // the stored one (the wrapper writes the environment it gets).
  Json page = talvi_->get("/api/config").json();
  Json draft = page["mcp"][0];
  std::string masked = draft["env"]["TALVI_KEY"];
  ASSERT_TRUE(is_masked_secret(masked)) << masked;
  fs::path written = dir_ / "env.txt";
  draft["command"] = "/bin/sh";
  draft["args"] = Json::array({"-c", "env > '" + written.string() + "'; exec python3 '" + kScript + "'"});
  auto tested = talvi_->post("/api/mcp/test", {{"server", draft}, {"proxy", page["proxy"]}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  std::string lines = "\n" + read_all(written);
  for (const std::string& line : std::vector<std::string>{"TALVI_KEY=sk-mcp-secret-0042", "TALVI_PLAIN=plain value",
                                                         "PATH=" + expected, "HTTPS_PROXY=http://127.0.0.1:7890"})
    EXPECT_NE(lines.find("\n" + line + "\n"), std::string::npos) << line << " in" << lines;
  EXPECT_EQ(lines.find(masked), std::string::npos);
}

TEST_F(McpApi, StopEndsALongCallAndTellsTheServer) {
  fs::path record = dir_ / "stdin.jsonl";
  start(config_with({scripted("srv-slow", "script", {"--record", record.string()})}));
  model_.push(calls_answer({{"s", "mcp__script__slow", {{"seconds", 30}}}}));
  auto stream = chat("慢慢来");
  auto first = stream->until("tool_start");
  ASSERT_EQ(types_of(first), (std::vector<std::string>{"session", "tool_start"}));
  std::string session = first[0]["data"]["id"];
  auto call_sent = [&] {
    for (const Json& m : recorded(record))
      if (m.value("method", "") == "tools/call") return true;
    return false;
  };
  ASSERT_TRUE(wait_for(call_sent, 20s));

  auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(talvi_->post("/api/stop", {{"session_id", session}}).body, R"({"ok":true})");
  EXPECT_EQ(normalised(stream->rest(10s)),
            (std::vector<Json>{event("tool_end", {{"id", "s"}, {"result", "已停止"}, {"ms", 0}, {"status", "failed"}}),
                               event("stopped", nullptr), event("done", nullptr)}));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);

  // The server hears which request was given up, and why.
  Json call_id, cancel;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const Json& m : recorded(record)) {
          if (m.value("method", "") == "tools/call") call_id = m["id"];
          if (m.value("method", "") == "notifications/cancelled") cancel = m;
        }
        return !cancel.is_null();
      },
      5s))
      << read_all(record);
  EXPECT_EQ(cancel, Json({{"jsonrpc", "2.0"},
                          {"method", "notifications/cancelled"},
                          {"params", {{"requestId", call_id}, {"reason", "用户停止"}}}}));
}

// One process serves every turn; a save ends it only when the way it starts
// changed.
TEST_F(McpApi, OneProcessServesTurnsUntilASaveChangesHowItStarts) {
  fs::path marker = dir_ / "reuse.jsonl";
  start(config_with({scripted("srv-pid", "script", {"--record", marker.string()})}));
  int pid = pid_from_a_turn("mcp__script__pid");
  EXPECT_EQ(pid_from_a_turn("mcp__script__pid"), pid);
  EXPECT_EQ(processes_with(marker.string()), std::set<int>{pid});
  EXPECT_EQ(status(), Json({{"srv-pid", {{"running", true}, {"tools", scripted_tools()}, {"error", nullptr}}}}));

  Json page = talvi_->get("/api/config").json();
  page["mcp"][0]["name"] = "renamed";
  ASSERT_EQ(talvi_->post("/api/config", page).status, 200);
  EXPECT_TRUE(process_running(pid)) << "a new name starts nothing anew";
  EXPECT_EQ(pid_from_a_turn("mcp__renamed__pid"), pid);

  page["mcp"][0]["env"] = {{"TALVI_CHANGED", "1"}};
  ASSERT_EQ(talvi_->post("/api/config", page).status, 200);
  EXPECT_TRUE(ends_within(pid, 3s)) << "the save ended the server";
  EXPECT_FALSE(status()["srv-pid"]["running"].get<bool>());
  int fresh = pid_from_a_turn("mcp__renamed__pid");
  EXPECT_NE(fresh, pid);
  EXPECT_TRUE(process_running(fresh));

  page["mcp"][0]["enabled"] = false;
  ASSERT_EQ(talvi_->post("/api/config", page).status, 200);
  EXPECT_TRUE(ends_within(fresh, 3s)) << "switching the server off ended it";
}

// Reset, quit and Ctrl+C each end every server process.
TEST_F(McpApi, NoServerOutlivesResetQuitOrInterrupt) {
  for (const std::string ending : {"reset", "quit", "SIGINT"}) {
    SCOPED_TRACE(ending);
    fs::path marker = dir_ / (ending + ".jsonl");
    McpServer server = scripted("srv-" + ending, "script", {"--record", marker.string()});
    start(config_with({server}));
    auto tested = talvi_->post("/api/mcp/test", {{"server", server_json(server)}});
    ASSERT_EQ(tested.status, 200) << tested.body;
    auto pids = processes_with(marker.string());
    ASSERT_EQ(pids.size(), 1u) << "an enabled server stays running after its test";
    if (ending == "reset") {
      EXPECT_EQ(talvi_->post("/api/reset", Json::object()).status, 200);
      EXPECT_TRUE(load_config_from(home_.path() / "config.json").mcp.empty());
      EXPECT_TRUE(talvi_->alive());
    } else if (ending == "quit") {
      EXPECT_EQ(talvi_->post("/api/quit", Json::object()).body, R"({"ok":true})");
    } else {
      ASSERT_EQ(::kill(talvi_->pid(), SIGINT), 0);
    }
    EXPECT_TRUE(ends_within(*pids.begin(), 5s));
    if (ending != "reset") {
      EXPECT_TRUE(ends_within(talvi_->pid(), 5s));
    }
  }
}

// The connection test of the settings dialog: why a server cannot start, or
// its tools; a server the settings would not start is not left running.
TEST_F(McpApi, TheConnectionTestAnswersToolsOrWhyTheServerCannotStart) {
  McpServer stored_off = scripted("srv-off", "off", {"--record", (dir_ / "off.jsonl").string()});
  stored_off.enabled = false;
  McpServer stored_on = scripted("srv-on", "on", {"--record", (dir_ / "on.jsonl").string()});
  McpServer unsaved = scripted("srv-new", "new", {"--record", (dir_ / "new.jsonl").string()});
  start(config_with({stored_off, stored_on}));
  const std::string path = std::getenv("PATH");

  McpServer npm_fails;
  npm_fails.id = "srv-npm";
  npm_fails.command = "npx";
  npm_fails.args = {"-y", "talvi-missing-package@0.0.0-nonexistent"};
  npm_fails.env = {{"npm_config_registry", "http://127.0.0.1:" + std::to_string(test::free_port()) + "/"},
                   {"npm_config_cache", (dir_ / "npm-cache").string()},
                   {"npm_config_fetch_retries", "0"},
                   {"npm_config_update_notifier", "false"}};
  // Each refusal's error text: its beginning and its end.
  struct Refused {
    std::string name;
    Json body;
    int status;
    std::string begins;
    std::string ends;
  };
  const std::string no_command = "请填写启动命令";
  const std::string no_program = "找不到命令「/nonexistent/mcp-server」。请确认已安装，或填写完整路径";
  const std::string exited = "服务进程已退出（退出码 3），最后的输出：\nno config found";
  McpServer exits = scripted("srv-exits", "", {"--exit-during-init", "3", "--stderr-line", "no config found"});
  for (const auto& c : std::vector<Refused>{
           {"no_server", Json::object(), 400, no_command, no_command},
           {"blank_command", {{"server", {{"id", "x"}, {"command", "  "}}}}, 400, no_command, no_command},
           {"bare_name", {{"server", {{"id", "x"}, {"command", "talvi-no-such-command"}}}}, 500,
            "找不到命令「talvi-no-such-command」。请确认已安装，或填写完整路径\n\n已查找的目录：" + path, ""},
           {"full_path", {{"server", {{"id", "x"}, {"command", "/nonexistent/mcp-server"}}}}, 500, no_program, no_program},
           {"exits_at_start", {{"server", server_json(exits)}}, 500, exited, exited},
           {"npm_download", {{"server", server_json(npm_fails)}}, 500, "服务进程已退出（退出码 1），最后的输出：\n",
            kMirrorHint},
       }) {
    SCOPED_TRACE(c.name);
    auto answer = talvi_->post("/api/mcp/test", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    std::string error = answer.json().value("error", "");
    EXPECT_TRUE(error.starts_with(c.begins)) << error;
    EXPECT_TRUE(error.ends_with(c.ends)) << error;
  }
  EXPECT_TRUE(fs::exists(dir_ / "npm-cache" / "_logs")) << "npx itself ran and failed";

  struct Tested {
    McpServer server;
    bool stays;
  };
  for (const auto& c : std::vector<Tested>{{unsaved, false}, {stored_off, false}, {stored_on, true}}) {
    SCOPED_TRACE(c.server.id);
    fs::path marker = c.server.args.back();
    auto answer = talvi_->post("/api/mcp/test", {{"server", server_json(c.server)}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json tested = answer.json();
    EXPECT_TRUE(tested["ms"].is_number_integer() && tested["ms"].get<long>() >= 0) << tested;
    EXPECT_EQ(tested["tools"], scripted_tools());
    EXPECT_FALSE(recorded(marker).empty()) << "the server ran";
    if (c.stays) {
      EXPECT_EQ(processes_with(marker.string()).size(), 1u);
    } else {
      EXPECT_TRUE(wait_for([&] { return processes_with(marker.string()).empty(); }, 3s));
    }
  }
}

// A command that needs Node where there is none: the status names what to
// install, and for a minute no turn looks for it again; the dialog's test does.
// The login shell is asked once per process, within three seconds: a command
// only its PATH knows is found, and a shell that hangs costs one wait.
TEST_F(McpApi, TheLoginShellIsAskedOnceForItsPath) {
  fs::path login_bin = dir_ / "login-bin";
  fs::create_directories(login_bin);
  write_program(login_bin / "my-mcp-server", "#!/bin/sh\nexec python3 '" + kScript + "'\n");
  fs::path asked = dir_ / "shell-asked.txt";
  fs::path shell = dir_ / "login-shell";
  write_program(shell, "#!/bin/sh\necho asked >> '" + asked.string() + "'\nPATH=\"" + login_bin.string() +
                           ":$PATH\" exec /bin/sh -c \"$2\"\n");
  McpServer server = scripted("srv-login", "login");
  server.command = "my-mcp-server";
  server.args.clear();
  start(config_with({}), {{"SHELL", shell.string()}});
  for (int i = 0; i < 2; ++i) {
    auto tested = talvi_->post("/api/mcp/test", {{"server", server_json(server)}});
    EXPECT_EQ(tested.status, 200) << tested.body;
  }
  EXPECT_EQ(read_all(asked), "asked\n");
  talvi_.reset();

  fs::path slow = dir_ / "slow-shell";
  fs::remove(asked);
  write_program(slow, "#!/bin/sh\necho asked >> '" + asked.string() + "'\nsleep 20\n");
  start(config_with({}), {{"SHELL", slow.string()}});
  auto started = std::chrono::steady_clock::now();
  auto first = talvi_->post("/api/mcp/test", {{"server", server_json(server)}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(first.status, 500);
  EXPECT_NE(first.json().value("error", "").find("找不到命令「my-mcp-server」。请确认已安装，或填写完整路径\n\n已查找的目录："),
            std::string::npos)
      << first.body;
  started = std::chrono::steady_clock::now();
  auto second = talvi_->post("/api/mcp/test", {{"server", server_json(server)}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(read_all(asked), "asked\n");
}

TEST_F(McpApi, AMissingNodeIsExplainedAndNotLookedForAgainForAMinute) {
  fs::path bin = dir_ / "bin";
  fs::path user = dir_ / "user";
  fs::create_directories(bin);
  fs::create_directories(user);
  std::string path = bin.string();
  for (const char* usual : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"})
    if (fs::is_directory(usual)) path += std::string(":") + usual;
  if (mcp::find_command("npx", path)) GTEST_SKIP() << "npx is installed in a folder that is always searched";

  McpServer node;
  node.id = "srv-node";
  node.name = "node-tool";
  node.command = "npx";
  node.args = {"-y", "some-mcp-server"};
  node.enabled = true;
  start(config_with({node}), {{"PATH", bin.string()}, {"SHELL", ""}, {"HOME", user.string()}});

  const std::string missing = "找不到命令「npx」：这个服务需要 Node.js。请先到 https://nodejs.org/zh-cn/download "
                              "下载安装（选 LTS 长期支持版），装好后重新打开岚舟\n\n已查找的目录：" +
                              path;
  model_.push(text_answer("一"));
  turn("第一次");
  Json failed = {{"srv-node", {{"running", false}, {"tools", Json::array()}, {"error", missing}}}};
  EXPECT_EQ(status(), failed);

  // Now there is an npx, but the failure is remembered.
  fs::path starts = dir_ / "npx-starts.txt";
  write_program(bin / "npx", "#!/bin/sh\necho started >> '" + starts.string() + "'\nPATH='" + std::getenv("PATH") +
                                 "' exec python3 '" + kScript + "'\n");
  model_.push(text_answer("二"));
  turn("第二次");
  EXPECT_FALSE(fs::exists(starts)) << "the turn started nothing";
  EXPECT_EQ(status(), failed);

  auto tested = talvi_->post("/api/mcp/test", {{"server", server_json(node)}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(read_all(starts), "started\n");
  model_.push(text_answer("三"));
  turn("第三次");
  auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(offers_mcp(requests[0]));
  EXPECT_FALSE(offers_mcp(requests[1]));
  auto names = offered(requests[2]);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__node-tool__echo"), names.end());
  EXPECT_EQ(read_all(starts), "started\n") << "the tested server went on serving";
}

TEST_F(McpApi, ImportReadsServersPastedFromOtherPrograms) {
  start(config_with({}));
  struct Refused {
    std::string name;
    Json text;
    std::string error;
  };
  for (const auto& c : std::vector<Refused>{
           {"remote", {{"mcpServers", {{"x", {{"url", "http://127.0.0.1:9/mcp"}}}}}},
            "「x」是远程（HTTP）服务，目前只支持本地启动的服务"},
           {"args_text", {{"mcpServers", {{"tools", {{"command", "npx"}, {"args", "-y pkg"}}}}}}, "「tools」的 args 必须是数组"},
           {"env_list", {{"mcpServers", {{"tools", {{"command", "npx"}, {"env", Json::array({"A=1"})}}}}}},
            "「tools」的 env 必须是对象"},
           {"no_servers", {{"servers_list", Json::array()}}, "找不到 mcpServers"},
       }) {
    auto answer = talvi_->post("/api/mcp/import", {{"text", dump_pretty(c.text)}});
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.json(), Json({{"error", c.error}})) << c.name;
  }

  const std::string pasted = R"({
    "mcpServers": {
      "filesystem": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp/a b"],
                     "env": {"TOKEN": "t-1", "DEBUG": "1"}},
      "time": {"command": "uvx", "args": ["mcp-server-time"], "disabled": true}
    }
  })";
  auto answer = talvi_->post("/api/mcp/import", {{"text", pasted}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json servers = answer.json()["servers"];
  ASSERT_EQ(servers.size(), 2u) << servers;
  static const std::regex kId("mcp-[0-9a-f]{8}");
  EXPECT_NE(servers[0]["id"], servers[1]["id"]);
  for (Json& server : servers) {
    EXPECT_TRUE(std::regex_match(server["id"].get<std::string>(), kId)) << server;
    server["id"] = "…";
  }
  EXPECT_EQ(servers, Json::parse(R"([
    {"id": "…", "name": "filesystem", "command": "npx",
     "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp/a b"],
     "env": {"DEBUG": "1", "TOKEN": "t-1"}, "cwd": "", "enabled": true, "auto_approve": false},
    {"id": "…", "name": "time", "command": "uvx", "args": ["mcp-server-time"], "cwd": "", "enabled": false,
     "auto_approve": false}])"));
  EXPECT_TRUE(load_config_from(home_.path() / "config.json").mcp.empty()) << "an import is not saved";
}

}  // namespace
}  // namespace talvi
