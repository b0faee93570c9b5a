// Turns carried by a command-line agent: run_turn hands the conversation to
// the agent's runner, which starts the fake agent (tests/support/fake_agent)
// through a real login shell, here or over a real sshd, exactly as it would
// start Claude Code, Codex, Gemini CLI or Antigravity.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "agent/loop.h"
#include "base/text.h"
#include "cli_agent/runner.h"
#include "cli_agent/turn.h"
#include "support/fake_agents.h"
#include "support/printers.h"
#include "support/processes.h"
#include "support/recording_sink.h"
#include "support/ssh_server.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Json event(const char* type, Json data) { return {{"type", type}, {"data", std::move(data)}}; }

// A sink that can press stop when an event of a given type arrives.
class StoppingSink : public test::RecordingSink {
 public:
  void emit(std::string_view type, const Json& data) override {
    RecordingSink::emit(type, data);
    if (stop_on == type && stop && !stop->load()) {
      stopped_at = Clock::now();
      stop->store(true);
    }
  }
  std::string stop_on;
  std::atomic<bool>* stop = nullptr;
  Clock::time_point stopped_at;
};

struct Asked {
  std::string kind;
  std::string title;
  std::string detail;
};

struct TurnResult {
  Status status;
  Json events;
  Clock::duration after_stop{};
};

bool contains_words(const Json& argv, const std::vector<std::string>& words) {
  std::vector<std::string> all = argv.get<std::vector<std::string>>();
  return std::search(all.begin(), all.end(), words.begin(), words.end()) != all.end();
}

bool has_word(const Json& argv, const std::string& word) { return contains_words(argv, {word}); }

class CliTurn : public ::testing::Test {
 protected:
  CliTurn() {
    config_.proxy.mode = "none";
    use_agent("claude");
    registry_.set_cli_turn(cli_agent_turn());
    session_ = new_session();
  }

  void use_agent(const std::string& cli, const std::string& permission = "read") {
    Profile profile;
    profile.id = "agent";
    profile.name = "Agent";
    profile.kind = "cli";
    profile.cli = cli;
    profile.permission = permission;
    profile.command = agents_.program(cli);
    set_profile(profile);
  }
  void set_profile(Profile profile) {
    profile.tested_signature = profile_signature(profile);
    config_.profiles = {profile};
    config_.active = profile.id;
  }
  Profile& profile() { return config_.profiles[0]; }
  void retest() { profile().tested_signature = profile_signature(profile()); }

  static Json new_session() { return {{"id", "s1"}, {"messages", Json::array()}}; }

  TurnResult run(const std::string& text, std::string stop_on = "") {
    StoppingSink sink;
    sink.stop = &stop_;
    sink.stop_on = std::move(stop_on);
    TurnHooks hooks;
    hooks.sink = &sink;
    hooks.stop = &stop_;
    hooks.approve = [this](const std::string& kind, const std::string& title, const std::string& detail) {
      asked_.push_back({kind, title, detail});
      if (answers_.empty()) return ApprovalDecision{};
      ApprovalDecision decision = answers_.front();
      answers_.erase(answers_.begin());
      if (stop_in_approval_) stop_ = true;
      return decision;
    };
    hooks.inject = [this](bool at_end) {
      std::vector<InjectedMessage> taken;
      if (at_end) taken.swap(queued_);
      return taken;
    };
    TurnResult result;
    result.status = run_turn(session_, config_, home_.path(), {text, {}}, hooks, registry_);
    if (stop_) result.after_stop = Clock::now() - sink.stopped_at;
    result.events = sink.events;
    stop_ = false;
    return result;
  }

  // The events without the durations of tools.
  static Json steady(Json events) {
    for (auto& e : events)
      if (e["type"] == "tool_end") e["data"].erase("ms");
    return events;
  }

  test::TempHome home_;
  // The login shell that starts the agent reads its profile files: the
  // developer's own must not slow down or change these runs.
  test::ScopedEnv shell_{"SHELL", std::string("/bin/sh")};
  test::ScopedEnv user_home_{"HOME", home_.path().string()};
  test::FakeAgentHome agents_;
  Config config_;
  ToolRegistry registry_;
  Json session_;
  std::atomic<bool> stop_{false};
  std::vector<Asked> asked_;
  std::vector<ApprovalDecision> answers_;
  bool stop_in_approval_ = false;
  std::vector<InjectedMessage> queued_;  // handed over when the agent has finished
};

// Each agent's session id is read from its own stream, kept, and resumed with
// the agent's own word; a conversation without one sends an excerpt instead.
class CliTurnAgents : public CliTurn, public ::testing::WithParamInterface<std::string> {};

TEST_P(CliTurnAgents, ResumeTheirSessionOrSendTheConversationAlong) {
  const std::string cli = GetParam();
  use_agent(cli);
  agents_.set_scenario({{"runs", Json::array({{{"session", "sess-1"}}})}});

  TurnResult first = run("你好");
  ASSERT_TRUE(first.status) << first.status.error();
  EXPECT_EQ(first.events, Json::array({event("delta", "你好")}));
  EXPECT_EQ(session_["cli_sessions"], Json({{"agent", "sess-1"}}));

  TurnResult second = run("再来");
  ASSERT_TRUE(second.status) << second.status.error();
  auto records = agents_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["prompt"], "你好");
  EXPECT_EQ(records[1]["prompt"], "再来") << "a resumed session gets the text alone";
  const std::map<std::string, std::string> resume_word = {
      {"claude", "--resume"}, {"gemini", "--resume"}, {"agy", "--conversation"}};
  if (cli == "codex") {
    EXPECT_TRUE(contains_words(records[1]["argv"], {"exec", "resume"}));
    EXPECT_TRUE(contains_words(records[1]["argv"], {"sess-1", "-"}));
  } else {
    EXPECT_TRUE(contains_words(records[1]["argv"], {resume_word.at(cli), "sess-1"})) << records[1]["argv"];
  }
  EXPECT_FALSE(has_word(records[0]["argv"], "sess-1"));

  // Another agent profile has no session here: it gets the conversation.
  profile().id = "other";
  retest();
  config_.active = "other";
  TurnResult third = run("第三");
  ASSERT_TRUE(third.status) << third.status.error();
  EXPECT_EQ(agents_.records()[2]["prompt"],
            "（以下是此前对话的摘录，供参考）\n用户：你好\n\n助手：你好\n\n用户：再来\n\n助手：再来\n\n（以下是新消息）\n第三");
  EXPECT_EQ(session_["cli_sessions"], Json({{"agent", "sess-1"}, {"other", "sess-1"}}));
  // The fake answers with the prompt it was given.
  EXPECT_EQ(session_["messages"].back(), Json({{"role", "assistant"}, {"content", agents_.records()[2]["prompt"]}}));
}

INSTANTIATE_TEST_SUITE_P(Agents, CliTurnAgents, ::testing::Values("claude", "codex", "gemini", "agy"));

TEST_F(CliTurn, ASessionTheAgentForgotStartsAfreshWithTheExcerpt) {
  session_["messages"] = Json::array({{{"role", "user"}, {"content", "早先的问题"}},
                                      {{"role", "assistant"}, {"content", "早先的回答"}}});
  session_["cli_sessions"] = {{"agent", "gone"}};
  agents_.set_scenario({{"runs", Json::array({{{"sessions", Json::array({"kept"})}}, {{"session", "fresh"}}})}});
  TurnResult turn = run("接着说");
  ASSERT_TRUE(turn.status) << turn.status.error();
  EXPECT_EQ(turn.events, Json::array({event("notice", "无法续接上次的会话（Claude Code：session not found: gone），已改为新开会话并附上此前的对话摘要"),
                                      event("delta", turn.events[1]["data"])}));
  auto records = agents_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(contains_words(records[0]["argv"], {"--resume", "gone"}));
  EXPECT_FALSE(has_word(records[1]["argv"], "--resume"));
  EXPECT_EQ(records[1]["prompt"], "（以下是此前对话的摘录，供参考）\n用户：早先的问题\n\n助手：早先的回答\n\n（以下是新消息）\n接着说");
  EXPECT_EQ(session_["cli_sessions"], Json({{"agent", "fresh"}}));
}

TEST_F(CliTurn, AnUnknownModelIsLeftOutOnce) {
  use_agent("codex");
  profile().model = "gpt-9";
  retest();
  agents_.set_scenario({{"runs", Json::array({{{"models", Json::array({"o3"})}}})}});
  TurnResult turn = run("写代码");
  ASSERT_TRUE(turn.status) << turn.status.error();
  EXPECT_EQ(turn.events[0], event("notice", "Codex 不认识设置里的模型「gpt-9」，这次改用它自己的默认模型。请到「设置 → 模型」点「获取列表」重新选择"));
  auto records = agents_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(contains_words(records[0]["argv"], {"-m", "gpt-9"}));
  EXPECT_FALSE(has_word(records[1]["argv"], "-m"));

  // A model that stays unknown without "-m" too is not retried again.
  agents_.set_scenario({{"runs", Json::array({{{"lines", Json::array({R"({"type":"turn.failed","error":{"message":"unknown model: default"}})"})}, {"exit", 1}}})}});
  TurnResult again = run("再写");
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error(), "Codex：unknown model: default");
  EXPECT_EQ(agents_.records().size(), 4u) << "one run with -m, one without";
}

TEST_F(CliTurn, ClaudesRefusedCommandsAreAskedOnceAndResumedWithThem) {
  agents_.set_scenario({{"runs", Json::array({{{"session", "s-9"}, {"deny_bash", Json::array({"rm -rf build", "ls"})}}})}});
  answers_ = {ApprovalDecision{true, true, false, ""}};  // "always" means this once here
  TurnResult turn = run("清理一下");
  ASSERT_TRUE(turn.status) << turn.status.error();
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].kind, "cli");
  EXPECT_EQ(asked_[0].title, "Claude Code 需要你批准");
  EXPECT_EQ(asked_[0].detail,
            "Claude Code 在非交互模式下不能自己询问，下面的操作被自动拒绝了。批准后它会接着刚才的任务执行这些操作：\n\nBash（rm -rf build）\nBash（ls）");
  EXPECT_EQ(session_["cli_allow"], Json({{"agent", {"Bash(rm -rf build)", "Bash(ls)"}}}));
  EXPECT_FALSE(session_.contains("auto_allow") && !session_["auto_allow"].empty());
  std::string continuation = "（用户已在岚舟里批准了刚才被拒绝的操作：Bash(rm -rf build)；Bash(ls)。请接着完成刚才的任务。）";
  Json inject = event("user_inject", {{"ids", Json::array()}, {"text", continuation}});
  EXPECT_NE(std::find(turn.events.begin(), turn.events.end(), inject), turn.events.end()) << turn.events.dump(1);
  auto records = agents_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(contains_words(records[1]["argv"], {"--allowedTools", "Bash(rm -rf build)", "Bash(ls)", "--resume", "s-9"}))
      << records[1]["argv"];
  EXPECT_EQ(records[1]["prompt"], continuation);
  // The resumed run ran them: their tools are in the conversation.
  int tools = 0;
  for (const auto& message : session_["messages"]) tools += message["role"] == "tool";
  EXPECT_EQ(tools, 2);
  EXPECT_EQ(session_["messages"][2], Json({{"role", "user"}, {"content", continuation}}));

  // The next turn passes the approved rules from the start and asks nothing.
  TurnResult next = run("再清理");
  ASSERT_TRUE(next.status);
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_TRUE(contains_words(agents_.records()[2]["argv"], {"--allowedTools", "Bash(rm -rf build)", "Bash(ls)"}));
  EXPECT_EQ(session_["cli_allow"]["agent"].size(), 2u);
}

TEST_F(CliTurn, ARefusalEndsTheTurnWithTheReason) {
  agents_.set_scenario({{"runs", Json::array({{{"deny_bash", Json::array({"rm -rf /"})}}})}});
  answers_ = {ApprovalDecision{false, false, false, "  太危险  "}};
  TurnResult turn = run("清理");
  ASSERT_TRUE(turn.status);
  EXPECT_EQ(turn.events.back(), event("notice", "已拒绝：Bash(rm -rf /)（太危险）。任务停在这里"));
  EXPECT_EQ(agents_.records().size(), 1u);
  EXPECT_FALSE(session_.contains("cli_allow"));
}

TEST_F(CliTurn, ApprovalsStopAfterThreeRounds) {
  Json runs = Json::array();
  for (const char* command : {"a", "b", "c", "d"}) runs.push_back({{"deny_bash", Json::array({command})}});
  agents_.set_scenario({{"runs", runs}});
  answers_ = std::vector<ApprovalDecision>(5, ApprovalDecision{true, false, false, ""});
  TurnResult turn = run("做");
  ASSERT_TRUE(turn.status);
  EXPECT_EQ(asked_.size(), 3u);
  EXPECT_EQ(agents_.records().size(), 4u);
  EXPECT_EQ(session_["cli_allow"]["agent"], Json({"Bash(a)", "Bash(b)", "Bash(c)"}));
}

TEST_F(CliTurn, AStopWhileAskingIsAStop) {
  agents_.set_scenario({{"runs", Json::array({{{"deny_bash", Json::array({"make"})}}})}});
  answers_ = {ApprovalDecision{false, false, false, "等待确认超时或已停止"}};
  stop_in_approval_ = true;
  TurnResult turn = run("构建");
  ASSERT_TRUE(turn.status);
  EXPECT_EQ(turn.events.back(), event("stopped", nullptr));
  for (const auto& e : turn.events) EXPECT_NE(e["type"], "notice") << e;
}

TEST_F(CliTurn, MessagesQueuedMeanwhileGoToTheAgentAfterIt) {
  agents_.set_scenario({{"runs", Json::array({{{"session", "s-q"}}})}});
  queued_ = {{"q1", "还有这个"}, {"q2", "和那个"}};
  TurnResult turn = run("先做这个");
  ASSERT_TRUE(turn.status) << turn.status.error();
  EXPECT_EQ(turn.events, Json::array({event("delta", "先做这个"),
                                      event("user_inject", {{"ids", {"q1", "q2"}}, {"text", "还有这个\n\n和那个"}}),
                                      event("delta", "还有这个\n\n和那个")}));
  auto records = agents_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["prompt"], "还有这个\n\n和那个");
  EXPECT_TRUE(contains_words(records[1]["argv"], {"--resume", "s-q"}));
  EXPECT_EQ(session_["messages"][2], Json({{"role", "user"}, {"content", "还有这个\n\n和那个"}}));
}

TEST_F(CliTurn, ImagesAreNotSentAndSaySo) {
  TurnHooks hooks;
  test::RecordingSink sink;
  hooks.sink = &sink;
  hooks.stop = &stop_;
  ASSERT_TRUE(run_turn(session_, config_, home_.path(), {"看图", {"a.png"}}, hooks, registry_));
  EXPECT_EQ(sink.events[0], event("notice", "命令行智能体暂不支持图片，这次附加的图片没有发给它"));
  EXPECT_EQ(agents_.records()[0]["prompt"], "看图");
}

// --- each agent's stream, from its fixture, through a real run -------------

// Ids the recorder makes for calls without one ("cli_" and 6 hex digits)
// are random: they read "cli_id" here, wherever they appear.
void normalise_ids(Json& value) {
  if (value.is_string()) {
    std::string text = value;
    bool made = text.size() == 10 && text.starts_with("cli_") &&
                text.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
    if (made) value = "cli_id";
  } else if (value.is_structured()) {
    for (auto& item : value) normalise_ids(item);
  }
}

class CliFixtures : public CliTurn, public ::testing::WithParamInterface<std::string> {};

TEST_P(CliFixtures, GiveTheirEventsAndMessages) {
  const std::string cli = GetParam();
  use_agent(cli);
  agents_.set_scenario({{"runs", Json::array({{{"fixture", test::cli_fixture(cli).string()}}})}});
  TurnResult turn = run("任务");
  Json messages = session_["messages"];
  messages.erase(0);
  Json got = {{"events", steady(turn.events)},
              {"messages", messages},
              {"error", turn.status ? Json() : Json(turn.status.error())},
              {"cli_sessions", session_.value("cli_sessions", Json())}};
  normalise_ids(got);
  // TALVI_UPDATE_FIXTURES=1 writes what the run gave, for review.
  auto path = test::cli_fixture(cli).parent_path() / (cli + ".expected.json");
  if (std::getenv("TALVI_UPDATE_FIXTURES")) test::write_text(path, dump_pretty(got) + "\n");
  auto expected = parse_json(test::read_all(path));
  ASSERT_TRUE(expected) << path << ": " << expected.error();
  EXPECT_EQ(got, *expected) << "got:\n" << got.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Agents, CliFixtures, ::testing::Values("claude", "codex", "gemini", "agy"));

// --- supervision ------------------------------------------------------------

TEST_F(CliTurn, FailuresSayWhatWentWrong) {
  {
    profile().command = (home_.path() / "no-such-agent").string();
    retest();
    TurnResult turn = run("x");
    ASSERT_FALSE(turn.status);
    EXPECT_TRUE(turn.status.error().starts_with("找不到程序「" + profile().command +
                                                "」。请先在本机安装并登录 Claude Code，或在「程序路径」里填写完整路径。"))
        << turn.status.error();
  }
  use_agent("claude");
  agents_.set_scenario({{"runs", Json::array({{{"lines", Json::array()}, {"stderr", "坏了\n\n  细节  \n"}, {"exit", 3}}})}});
  EXPECT_EQ(run("x").status.error(), "运行失败：坏了\n  细节");
  agents_.set_scenario({{"runs", Json::array({{{"lines", Json::array()}, {"exit", 5}}})}});
  EXPECT_EQ(run("x").status.error(), "运行失败（退出码 5）");
  // A finished turn counts, whatever the exit code.
  agents_.set_scenario({{"runs", Json::array({{{"lines", Json::array({R"({"type":"result","subtype":"success","session_id":"z"})"})}, {"exit", 1}}})}});
  EXPECT_TRUE(run("x").status);

  profile().workdir = (home_.path() / "gone dir").string();
  retest();
  EXPECT_EQ(run("x").status.error(), "Claude Code：找不到工作目录 " + profile().workdir);
}

TEST_F(CliTurn, ALocalRunStartsInTheConversationsFolderOrTheProfiles) {
  run("x");
  EXPECT_EQ(agents_.records()[0]["cwd"], home_.path().string());
  std::filesystem::create_directories(home_.path() / "proj");
  profile().workdir = (home_.path() / "proj").string();
  retest();
  run("x");
  EXPECT_EQ(agents_.records()[1]["cwd"], (home_.path() / "proj").string());
}

// The prompt file of the run script: private while the agent runs, gone
// however the run ends.
std::vector<std::filesystem::path> prompt_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("talvi-prompt")) files.push_back(entry.path());
  return files;
}

TEST_F(CliTurn, AStopEndsTheAgentAtOnce) {
  auto temp = test::make_temp_dir("talvi-cli-tmp");
  test::ScopedEnv tmpdir("TMPDIR", temp.string());
  agents_.set_scenario({{"runs", Json::array({{{"session", "s"}, {"hang_ms", 30000}}})}});
  // Look at the prompt file while the agent runs: on its first answer.
  TurnResult turn = run("等一下", "delta");
  EXPECT_LT(turn.after_stop, 1s);
  ASSERT_TRUE(turn.status) << turn.status.error();
  EXPECT_EQ(turn.events.back(), event("stopped", nullptr));
  EXPECT_EQ(session_["messages"].back(), Json({{"role", "assistant"}, {"content", "等一下\n\n（已停止）"}}));
  Json record = agents_.wait_record(0, [](const Json& r) { return !r["signals"].empty(); });
  EXPECT_EQ(record["signals"], Json({"TERM"}));
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(record["pid"]); }, 2s));
  EXPECT_TRUE(prompt_files(temp).empty());
  std::filesystem::remove_all(temp);
}

TEST_F(CliTurn, ThePromptFileIsPrivateAndRemovedAtEveryEnd) {
  auto temp = test::make_temp_dir("talvi-cli-tmp");
  test::ScopedEnv tmpdir("TMPDIR", temp.string());
  // An agent that is still running when the file is looked at, then ends by
  // itself; one ignoring TERM, killed; one that fails.
  for (Json run_spec : {Json{{"hang_ms", 1500}}, Json{{"hang_ms", 30000}, {"ignore_term", true}},
                        Json{{"lines", Json::array()}, {"exit", 2}}}) {
    agents_.set_scenario({{"runs", Json::array({run_spec})}});
    size_t before = agents_.records().size();
    std::thread watcher([&] {
      if (!test::wait_for([&] { return agents_.records().size() > before; }, 10s)) return;
      // An agent that fails at once may be gone, and its file with it,
      // before this look.
      if (!run_spec.contains("hang_ms")) return;
      auto files = prompt_files(temp);
      ASSERT_EQ(files.size(), 1u) << run_spec;
      EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      if (run_spec.contains("ignore_term")) stop_ = true;
    });
    auto started = Clock::now();
    run("提示词");
    watcher.join();
    if (run_spec.contains("ignore_term")) {
      // TERM is ignored; the kill follows about 3 s after the stop.
      EXPECT_GT(Clock::now() - started, 2500ms);
      EXPECT_LT(Clock::now() - started, 6s);
      Json record = agents_.records().back();
      EXPECT_TRUE(test::wait_for([&] { return !test::process_running(record["pid"]); }, 2s)) << "nothing is left";
    }
    EXPECT_TRUE(prompt_files(temp).empty()) << run_spec;
  }
  std::filesystem::remove_all(temp);
}

TEST_F(CliTurn, AChildHoldingTheOutputDoesNotHoldTheTurn) {
  agents_.set_scenario({{"runs", Json::array({{{"orphan_ms", 30000}}})}});
  auto started = Clock::now();
  TurnResult turn = run("走");
  EXPECT_TRUE(turn.status) << turn.status.error();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(turn.events, Json::array({event("delta", "走")}));
}

// --- hostile texts, here and over ssh ---------------------------------------

// Texts that would run a command, end a quote, read as an option or lose a
// line if any of them reached the shell other than as Base64 or a quoted word.
std::vector<std::string> hostile_texts(const std::filesystem::path& sentinel) {
  std::string touch = "touch " + sentinel.string();
  return {"it's \"quoted\" \\ back\\slash 中文",
          "$(" + touch + ") `" + touch + "` ${HOME} $$",
          "'; " + touch + "; echo '",
          "-leading dash\nsecond line\n\n",
          "--help"};
}

// A file name standing for `text`: "/" is the one byte a name cannot hold.
std::string as_name(const std::string& text) {
  std::string name;
  for (char c : trim(text)) name += c == '/' ? '_' : c;
  return name;
}

class CliQuoting : public CliTurn {
 protected:
  // Each hostile text as the prompt, model, working directory, program path
  // and approved rule of one run, and as Antigravity's prompt; `host` as the
  // profile's host ("" = this computer).
  void check(const std::string& host) {
    auto sentinel = home_.path() / "sentinel";
    size_t index = 0;
    for (const auto& text : hostile_texts(sentinel)) {
      SCOPED_TRACE(text);
      std::string name = std::to_string(index++) + as_name(text);
      auto dir = home_.path() / "dirs" / name;
      std::filesystem::create_directories(dir);
      Profile p;
      p.id = "agent";
      p.kind = "cli";
      p.cli = "claude";
      p.permission = "read";
      p.host = host;
      p.model = text;
      p.workdir = dir.string();
      p.command = agents_.make_program("claude", "programs/" + name);
      set_profile(p);
      session_ = new_session();
      session_["cli_allow"] = {{"agent", {"Bash(" + text + ")"}}};
      TurnResult turn = run(text);
      ASSERT_TRUE(turn.status) << turn.status.error();
      Json record = agents_.records().back();
      EXPECT_EQ(record["prompt"], text);
      EXPECT_EQ(record["cwd"], dir.string());
      EXPECT_TRUE(contains_words(record["argv"], {"--model", trim(text), "--allowedTools", "Bash(" + text + ")"}))
          << record["argv"];

      use_agent("agy");
      profile().host = host;
      retest();
      session_ = new_session();
      ASSERT_TRUE(run(text).status);
      std::string without_newlines = text;
      while (without_newlines.ends_with('\n')) without_newlines.pop_back();
      EXPECT_EQ(agents_.records().back()["prompt"], without_newlines);
    }
    EXPECT_FALSE(std::filesystem::exists(sentinel)) << "a substitution ran";
  }
};

TEST_F(CliQuoting, HostileTextsArriveExactlyThroughEachLocalShell) {
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    test::ScopedEnv login_shell("SHELL", std::string(shell));
    check("");
  }
}

TEST_F(CliQuoting, HostileTextsArriveExactlyOverSsh) {
  if (auto missing = test::SshServer::missing()) GTEST_SKIP() << *missing;
  test::SshServer server;
  check(server.host_words());
}

class CliOverSsh : public CliTurn {
 protected:
  void SetUp() override {
    if (auto missing = test::SshServer::missing()) GTEST_SKIP() << *missing;
    server_ = std::make_unique<test::SshServer>();
    profile().host = server_->host_words();
    retest();
  }
  std::unique_ptr<test::SshServer> server_;
};

TEST_F(CliOverSsh, AHomeRelativeFolderIsTheRemoteHome) {
  std::filesystem::create_directories(server_->home() / "proj dir");
  profile().workdir = "~/proj dir";
  retest();
  TurnResult turn = run("在哪");
  ASSERT_TRUE(turn.status) << turn.status.error();
  EXPECT_EQ(agents_.records()[0]["cwd"], (server_->home() / "proj dir").string());
  EXPECT_EQ(agents_.records()[0]["home"], server_->home().string());
}

TEST_F(CliOverSsh, AStopEndsTheRemoteAgent) {
  agents_.set_scenario({{"runs", Json::array({{{"hang_ms", 30000}}})}});
  TurnResult turn = run("等", "delta");
  ASSERT_TRUE(turn.status) << turn.status.error();
  EXPECT_LT(turn.after_stop, 2s);
  EXPECT_EQ(turn.events.back(), event("stopped", nullptr));
  Json record = agents_.wait_record(0, [](const Json& r) { return !r["signals"].empty(); });
  EXPECT_EQ(record["signals"], Json({"TERM"}));
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(record["pid"]); }, 3s));
}

TEST_F(CliOverSsh, ALostConnectionEndsTheRemoteAgent) {
  agents_.set_scenario({{"runs", Json::array({{{"hang_ms", 30000}}})}});
  std::string marker = "-p " + std::to_string(server_->port());
  std::thread killer([&] {
    if (!test::wait_for([&] { return !agents_.records().empty(); }, 10s)) return;
    for (int pid : test::processes_with(marker))
      if (test::argv_of(pid).size() > 0 && test::argv_of(pid)[0].ends_with("ssh")) ::kill(pid, SIGKILL);
  });
  auto started = Clock::now();
  run("断开");  // the agent had already answered and finished its turn
  killer.join();
  EXPECT_LT(Clock::now() - started, 10s);
  Json record = agents_.wait_record(0, [](const Json& r) { return !r["signals"].empty(); });
  EXPECT_EQ(record["signals"], Json({"TERM"}));
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(record["pid"]); }, 3s));
}

}  // namespace
}  // namespace talvi
