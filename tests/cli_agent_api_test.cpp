// Command-line agents through the running binary: a conversation whose
// profile names the fake Claude Code (tests/support/fake_agent) streams over
// /api/chat, asks for the commands the agent refused through /api/approve,
// resumes the agent's own session next time and stops on /api/stop; the
// settings routes ask the fake for its version and models; and `talvi cli`
// asks for the refused command on the terminal.
//
// talvi starts the agents through the login shell: SHELL and HOME are fixed
// for these runs so that the developer's own profile files play no part.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "base/files.h"
#include "store/config.h"
#include "support/child.h"
#include "support/fake_agents.h"
#include "support/live_talvi.h"
#include "support/printers.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using test::EventStream;
using test::LiveTalvi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Json event(const char* type, Json data) { return {{"type", type}, {"data", std::move(data)}}; }

bool contains_words(const Json& argv, const std::vector<std::string>& words) {
  std::vector<std::string> all = argv.get<std::vector<std::string>>();
  return std::search(all.begin(), all.end(), words.begin(), words.end()) != all.end();
}

// Tool durations made fixed.
std::vector<Json> steady(std::vector<Json> events) {
  for (Json& e : events)
    if (e["type"] == "tool_end") e["data"]["ms"] = 0;
  return events;
}

const std::string kAskDetail =
    "Claude Code 在非交互模式下不能自己询问，下面的操作被自动拒绝了。批准后它会接着刚才的任务执行这些操作：\n\n"
    "Bash（rm -rf build）";
const std::string kContinuation = "（用户已在岚舟里批准了刚才被拒绝的操作：Bash(rm -rf build)。请接着完成刚才的任务。）";

class CliAgentApi : public ::testing::Test {
 protected:
  CliAgentApi() {
    Config config;
    config.proxy.mode = "none";
    config.agent.workdir = workdir_.string();
    config.profiles = {cli_profile("agent", "claude")};
    config.active = "agent";
    EXPECT_TRUE(save_config_to(home_.path() / "config.json", config));
  }
  ~CliAgentApi() override {
    talvi_.reset();
    std::error_code error;
    fs::remove_all(workdir_, error);
    fs::remove_all(user_home_, error);
  }

  Profile cli_profile(const std::string& id, const std::string& cli) const {
    Profile profile;
    profile.id = id;
    profile.name = "Agent";
    profile.kind = "cli";
    profile.cli = cli;
    profile.permission = "read";
    profile.command = agents_.program(cli);
    profile.tested_signature = profile_signature(profile);
    return profile;
  }

  LiveTalvi& talvi() {
    if (!talvi_) talvi_ = std::make_unique<LiveTalvi>(TALVI_BINARY);
    return *talvi_;
  }

  // Starts a chat; the stream is read past its head and "session" record,
  // whose id is kept in `id`.
  std::unique_ptr<EventStream> chat(const Json& body, std::string& id) {
    auto stream = std::make_unique<EventStream>(talvi().port(), talvi().request_bytes("POST", "/api/chat", dump_compact(body)));
    EXPECT_EQ(stream->read_head(), 200) << stream->head() << stream->rest_of_body();
    auto first = stream->next();
    EXPECT_TRUE(first && (*first)["type"] == "session") << (first ? dump_compact(*first) : "nothing");
    if (first) id = (*first)["data"]["id"];
    return stream;
  }

  Json stored(const std::string& id) {
    auto text = read_file(home_.path() / "sessions" / (id + ".json"));
    EXPECT_TRUE(text) << id;
    auto parsed = text ? parse_json(*text) : Result<Json>(fail("missing"));
    return parsed ? *parsed : Json();
  }

  test::TempHome home_;
  fs::path workdir_ = test::make_temp_dir("talvi-cli-api-work");
  fs::path user_home_ = test::make_temp_dir("talvi-cli-api-user");
  // Inherited by talvi and so by the login shell that starts each agent.
  test::ScopedEnv shell_{"SHELL", std::string("/bin/sh")};
  test::ScopedEnv user_env_{"HOME", user_home_.string()};
  test::FakeAgentHome agents_;
  std::unique_ptr<LiveTalvi> talvi_;
};

// The agent's answer, its refused command put before the user, the approved
// command run by the resumed agent and the continuation it was given, all on
// one stream; the conversation keeps the agent's session and the approved
// rule, so the next message resumes with both and asks nothing.
TEST_F(CliAgentApi, ChatAsksForRefusedCommandsAndResumesTheAgent) {
  agents_.set_scenario({{"runs", Json::array({{{"session", "s-1"}, {"deny_bash", Json::array({"rm -rf build"})}}})}});
  std::string id;
  auto stream = chat({{"workdir", nullptr}, {"profile_id", "agent"}, {"text", "清理一下"}}, id);
  auto asked = stream->until("approval", 30s);
  ASSERT_EQ(asked.size(), 2u) << Json(asked).dump(1);
  std::string approval = asked[1]["data"].value("id", "");
  EXPECT_EQ(asked, (std::vector<Json>{event("delta", "清理一下"),
                                      event("approval", {{"id", approval},
                                                         {"kind", "cli"},
                                                         {"title", "Claude Code 需要你批准"},
                                                         {"detail", kAskDetail}})}));
  EXPECT_EQ(talvi().post("/api/approve", {{"id", approval}, {"ok", true}}).body, R"({"ok":true})");

  const Json args = dump_compact(Json{{"command", "rm -rf build"}});
  EXPECT_EQ(steady(stream->rest(30s)),
            (std::vector<Json>{
                event("user_inject", {{"ids", Json::array()}, {"text", kContinuation}}),
                event("tool_start", {{"id", "toolu_fake_1"}, {"name", "Bash"}, {"args", args}}),
                event("tool_end", {{"id", "toolu_fake_1"}, {"result", "ran: rm -rf build"}, {"ms", 0}, {"status", "ok"}}),
                event("delta", kContinuation),
                event("done", nullptr),
            }));

  Json session = stored(id);
  EXPECT_EQ(session["cli_sessions"], Json({{"agent", "s-1"}}));
  EXPECT_EQ(session["cli_allow"], Json({{"agent", {"Bash(rm -rf build)"}}}));
  Json call = {{"id", "toolu_fake_1"}, {"type", "function"}, {"function", {{"name", "Bash"}, {"arguments", args}}}};
  EXPECT_EQ(session["messages"],
            Json::array({{{"role", "user"}, {"content", "清理一下"}},
                         {{"role", "assistant"}, {"content", "清理一下"}},
                         {{"role", "user"}, {"content", kContinuation}},
                         {{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({call})}},
                         {{"role", "tool"}, {"tool_call_id", "toolu_fake_1"}, {"content", "ran: rm -rf build"}, {"status", "ok"}},
                         {{"role", "assistant"}, {"content", kContinuation}}}));

  auto records = agents_.records();
  ASSERT_EQ(records.size(), 2u);
  // The agent runs in the conversation's folder, with the environment talvi
  // was given.
  EXPECT_EQ(records[0]["cwd"], workdir_.string());
  EXPECT_EQ(records[0]["home"], user_home_.string());
  EXPECT_FALSE(contains_words(records[0]["argv"], {"--resume"}));
  EXPECT_TRUE(contains_words(records[1]["argv"], {"--allowedTools", "Bash(rm -rf build)", "--resume", "s-1"}))
      << records[1]["argv"];

  // The next message: the agent's own session, no excerpt, the rule from the
  // start, no question.
  auto next = chat({{"session_id", id}, {"text", "再来"}}, id);
  auto events = steady(next->rest(30s));
  EXPECT_EQ(events, (std::vector<Json>{
                        event("tool_start", {{"id", "toolu_fake_1"}, {"name", "Bash"}, {"args", args}}),
                        event("tool_end", {{"id", "toolu_fake_1"}, {"result", "ran: rm -rf build"}, {"ms", 0}, {"status", "ok"}}),
                        event("delta", "再来"),
                        event("done", nullptr),
                    }));
  records = agents_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["prompt"], "再来");
  EXPECT_TRUE(contains_words(records[2]["argv"], {"--allowedTools", "Bash(rm -rf build)", "--resume", "s-1"}))
      << records[2]["argv"];
}

// A refusal on the page ends the turn with the reason and allows nothing.
TEST_F(CliAgentApi, ARefusalOnThePageEndsTheTurn) {
  agents_.set_scenario({{"runs", Json::array({{{"session", "s-1"}, {"deny_bash", Json::array({"rm -rf build"})}}})}});
  std::string id;
  auto stream = chat({{"profile_id", "agent"}, {"text", "清理一下"}}, id);
  auto asked = stream->until("approval", 30s);
  ASSERT_FALSE(asked.empty());
  std::string approval = asked.back()["data"].value("id", "");
  EXPECT_EQ(talvi().post("/api/approve", {{"id", approval}, {"ok", false}, {"reason", "先别删"}}).body, R"({"ok":true})");
  EXPECT_EQ(stream->rest(30s), (std::vector<Json>{event("notice", "已拒绝：Bash(rm -rf build)（先别删）。任务停在这里"),
                                                  event("done", nullptr)}));
  EXPECT_EQ(agents_.records().size(), 1u);
  Json session = stored(id);
  EXPECT_FALSE(session.contains("cli_allow")) << session.dump(1);
  EXPECT_EQ(session["cli_sessions"], Json({{"agent", "s-1"}}));
}

// /api/stop while the agent is still working: the agent gets TERM, the
// stream says "stopped" and ends at once, the answer so far is kept.
TEST_F(CliAgentApi, StopEndsAHangingAgentAtOnce) {
  agents_.set_scenario({{"runs", Json::array({{{"session", "s-2"}, {"hang_ms", 60000}}})}});
  std::string id;
  auto stream = chat({{"profile_id", "agent"}, {"text", "等一下"}}, id);
  EXPECT_EQ(stream->next(30s), event("delta", "等一下"));
  EXPECT_EQ(talvi().post("/api/stop", {{"session_id", id}}).body, R"({"ok":true})");
  auto stopped_at = Clock::now();
  EXPECT_EQ(stream->rest(10s), (std::vector<Json>{event("stopped", nullptr), event("done", nullptr)}));
  EXPECT_LT(Clock::now() - stopped_at, 2s);
  EXPECT_TRUE(stream->ended());

  Json record = agents_.wait_record(0, [](const Json& r) { return !r["signals"].empty(); });
  EXPECT_EQ(record["signals"], Json({"TERM"}));
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(record["pid"]); }, 2s));
  Json session = stored(id);
  EXPECT_EQ(session["messages"].back(), Json({{"role", "assistant"}, {"content", "等一下\n\n（已停止）"}}));
  EXPECT_EQ(session["cli_sessions"], Json({{"agent", "s-2"}}));
}

// Closing the page while the agent works without printing (Codex shows a
// command only once it has ended) stops the agent all the same, and frees
// the conversation for its next message.
TEST_F(CliAgentApi, ClosingThePageStopsASilentAgent) {
  agents_.set_scenario({{"runs", Json::array({{{"session", "s-5"}, {"hang_ms", 60000}}})}});
  std::string id;
  auto stream = chat({{"profile_id", "agent"}, {"text", "慢慢做"}}, id);
  EXPECT_EQ(stream->next(30s), event("delta", "慢慢做"));
  stream->close();
  Json record = agents_.wait_record(0, [](const Json& r) { return !r["signals"].empty(); }, 3s);
  EXPECT_EQ(record["signals"], Json({"TERM"})) << "the agent still runs";
  // The run has left the registry once a stop finds nothing to stop.
  EXPECT_TRUE(test::wait_for([&] { return talvi().post("/api/stop", {{"session_id", id}}).body == R"({"ok":false})"; }, 3s));

  agents_.set_scenario({{"runs", Json::array({{{"session", "s-5"}}})}});
  std::string same = id;
  auto next = chat({{"session_id", id}, {"text", "继续"}}, same);
  EXPECT_EQ(next->rest(30s), (std::vector<Json>{event("delta", "继续"), event("done", nullptr)}));
  EXPECT_EQ(stored(id)["messages"][1], Json({{"role", "assistant"}, {"content", "慢慢做\n\n（已停止）"}}));
}

// /api/stop while the page's question waits: the run ends as stopped, not
// refused, and the question can no longer be answered.
TEST_F(CliAgentApi, AStopWhileAskingEndsTheTurnAsStopped) {
  agents_.set_scenario({{"runs", Json::array({{{"session", "s-4"}, {"deny_bash", Json::array({"make"})}}})}});
  std::string id;
  auto stream = chat({{"profile_id", "agent"}, {"text", "构建"}}, id);
  auto asked = stream->until("approval", 30s);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(talvi().post("/api/stop", {{"session_id", id}}).body, R"({"ok":true})");
  auto stopped_at = Clock::now();
  EXPECT_EQ(stream->rest(10s), (std::vector<Json>{event("stopped", nullptr), event("done", nullptr)}));
  EXPECT_LT(Clock::now() - stopped_at, 2s);
  EXPECT_EQ(talvi().post("/api/approve", {{"id", asked.back()["data"]["id"]}, {"ok", true}}).body, R"({"ok":false})");
  EXPECT_EQ(agents_.records().size(), 1u);
  EXPECT_FALSE(stored(id).contains("cli_allow"));
}

// The settings page's connection test and model list run the agent's own
// program.
TEST_F(CliAgentApi, SettingsRoutesAskTheAgent) {
  agents_.set_scenario({{"version", "2.1.7 (Claude Code)"}, {"models", Json::array({"gemini-3-pro", "gpt-oss-120b"})}});
  Profile claude = cli_profile("agent", "claude");
  Json profile = {{"id", claude.id}, {"name", claude.name}, {"kind", "cli"}, {"cli", "claude"},
                  {"command", claude.command}, {"permission", "read"}};
  auto tested = talvi().post("/api/test_model", {{"profile", profile}});
  EXPECT_EQ(tested.status, 200) << tested.body;
  Json answer = tested.json();
  EXPECT_EQ(answer, Json({{"ok", true},
                          {"ms", answer["ms"]},
                          {"version", "2.1.7 (Claude Code)"},
                          {"tested_signature", profile_signature(claude)}}));
  EXPECT_TRUE(answer["ms"].is_number_integer()) << answer;

  Profile agy = cli_profile("agy", "agy");
  auto listed = talvi().post("/api/models", {{"profile", {{"id", "agy"}, {"kind", "cli"}, {"cli", "agy"}, {"command", agy.command}}}});
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json(), Json({{"models", {"gemini-3-pro", "gpt-oss-120b"}}, {"names", {"gemini-3-pro", "gpt-oss-120b"}}}));

  auto records = agents_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["argv"], Json({"--version"}));
  EXPECT_EQ(records[1]["argv"], Json({"models"}));
}

std::string without_durations(const std::string& text) {
  static const std::regex kDuration("（[0-9]+ ms）");
  return std::regex_replace(text, kDuration, "（… ms）");
}

// `talvi cli` with its input from a pipe: the refused command is asked on
// the terminal, "y" lets the resumed agent run it, and the conversation keeps
// the rule.
TEST_F(CliAgentApi, TerminalAsksForRefusedCommands) {
  agents_.set_scenario({{"runs", Json::array({{{"session", "s-3"}, {"deny_bash", Json::array({"rm -rf build"})}}})}});
  auto run = test::run({"/bin/sh", "-c", "printf '%s\\n' \"$1\" y | exec \"$0\" cli", TALVI_BINARY, "清理一下"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(without_durations(run.out),
            "🌿 岚舟 Talvi v0.3.25 · 终端模式\n"
            "当前模型：Agent（）  输入 /help 查看命令，Ctrl+C 停止当前任务\n"
            "\n你 › \n岚舟 › 清理一下"
            "\n⚠ 请求Claude Code 需要你批准：\n" +
                kAskDetail +
                "\n允许吗？[y] 允许  [a] 本会话都允许  [n 理由] 拒绝 › "
                "\n🔧 Bash {\"command\":\"rm -rf build\"}\n"
                "   ↳ ran: rm -rf build（… ms）\n" +
                kContinuation + "\n\n你 › \n再见 👋\n");

  auto records = agents_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["cwd"], workdir_.string());
  EXPECT_TRUE(contains_words(records[1]["argv"], {"--allowedTools", "Bash(rm -rf build)", "--resume", "s-3"}))
      << records[1]["argv"];
  std::vector<Json> sessions;
  for (const auto& entry : fs::directory_iterator(home_.path() / "sessions"))
    if (entry.path().extension() == ".json" && !entry.path().filename().string().starts_with("."))
      sessions.push_back(*parse_json(*read_file(entry.path())));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["cli_allow"], Json({{"agent", {"Bash(rm -rf build)"}}}));
  EXPECT_EQ(sessions[0]["cli_sessions"], Json({{"agent", "s-3"}}));
}

}  // namespace
}  // namespace talvi
