// run_shell and the child process under it, with real processes: exit texts,
// the output limits, ending a whole process group on time-out and stop,
// approval and the proxy environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/types.h"
#include "base/child.h"
#include "base/utf8.h"
#include "store/config.h"
#include "support/recording_sink.h"
#include "support/temp_home.h"
#include "tools/builtin.h"

namespace talvi {
namespace {

using test::ScopedEnv;
using test::make_temp_dir;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The living (not zombie) processes whose process group is `group`, read
// from /proc.
std::vector<int> group_members(int group) {
  std::vector<int> members;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command's name: state, parent pid, process group.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    int parent = 0, process_group = 0;
    fields >> state >> parent >> process_group;
    if (process_group == group && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
  }
  return members;
}

// The group's members once they have had `patience` to go away.
std::vector<int> members_after(int group, std::chrono::milliseconds patience) {
  auto until = Clock::now() + patience;
  auto members = group_members(group);
  while (!members.empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    members = group_members(group);
  }
  return members;
}

// The status line's time, which differs from run to run, as "X".
std::string without_time(const std::string& text) {
  static const std::regex kTime("用时 [0-9]+\\.[0-9]s\\]");
  return std::regex_replace(text, kTime, "用时 Xs]");
}

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : workdir_(make_temp_dir("talvi-shell")) {
    config_.agent.confirm_mode = "never";
    context_.config = &config_;
    context_.workdir = workdir_;
    context_.sink = &sink_;
    context_.stop = &stop_;
    context_.call_id = "call_1";
  }
  ~ShellTest() override {
    std::error_code error;
    fs::remove_all(workdir_, error);
  }

  ToolOutcome run(const Json& arguments) { return make_run_shell().run(context_, arguments); }

  // The first line of a result: the commands below print their pid ($$),
  // which is also their process group.
  static int leading_pid(const std::string& text) { return std::stoi(text.substr(0, text.find('\n'))); }

  test::TempHome data_home_;
  fs::path workdir_;
  Config config_;
  test::RecordingSink sink_;
  std::atomic<bool> stop_{false};
  RunContext context_;
};

// ---------------------------------------------------------------------------
// What comes back for the ways a command ends

struct EndCase {
  std::string name;
  Json arguments;
  std::string expected;  // the whole result, time as X, {workdir} filled in
  ToolStatus status;
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ShellEnd : public ShellTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ShellEnd, ResultTextAndStatus) {
  const auto& c = GetParam();
  fs::create_directory(workdir_ / "sub");
  auto started = Clock::now();
  ToolOutcome outcome = run(c.arguments);
  std::string expected = c.expected;
  for (size_t at = expected.find("{workdir}"); at != std::string::npos; at = expected.find("{workdir}"))
    expected.replace(at, 9, workdir_.string());
  EXPECT_EQ(without_time(outcome.text), expected);
  EXPECT_EQ(outcome.status, c.status);
  // Nothing here waits: standard input is at its end, no time-out is near.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ShellEnd,
    ::testing::Values(
        EndCase{"success", {{"command", "echo hello"}}, "hello\n[退出码 0，用时 Xs]", ToolStatus::kOk},
        EndCase{"exit_code_fails", {{"command", "echo out; exit 3"}}, "out\n[退出码 3，用时 Xs]", ToolStatus::kFailed},
        EndCase{"no_output", {{"command", "true"}}, "(无输出)\n[退出码 0，用时 Xs]", ToolStatus::kOk},
        EndCase{"trailing_white_space_dropped",
                {{"command", "printf 'x  \\n\\n\\t\\n'"}},
                "x\n[退出码 0，用时 Xs]",
                ToolStatus::kOk},
        EndCase{"standard_error_kept",
                {{"command", "echo a; sleep 0.2; echo b >&2"}},
                "a\nb\n[退出码 0，用时 Xs]",
                ToolStatus::kOk},
        EndCase{"signal", {{"command", "kill -9 $$"}}, "(无输出)\n[进程被信号终止]", ToolStatus::kFailed},
        // The program ignores SIGPIPE; the command must not inherit that.
        EndCase{"broken_pipe_ends_writer", {{"command", "yes | head -n 1"}}, "y\n[退出码 0，用时 Xs]", ToolStatus::kOk},
        EndCase{
            "chinese_text", {{"command", "printf '你好，世界'"}}, "你好，世界\n[退出码 0，用时 Xs]", ToolStatus::kOk},
        EndCase{
            "command_trimmed", {{"command", "  \n echo trimmed \t"}}, "trimmed\n[退出码 0，用时 Xs]", ToolStatus::kOk},
        EndCase{"cwd_relative",
                {{"command", "pwd"}, {"cwd", "sub"}},
                "{workdir}/sub\n[退出码 0，用时 Xs]",
                ToolStatus::kOk},
        EndCase{"cwd_default_is_workdir", {{"command", "pwd"}}, "{workdir}\n[退出码 0，用时 Xs]", ToolStatus::kOk},
        EndCase{"cwd_missing",
                {{"command", "pwd"}, {"cwd", "nope"}},
                "无法启动命令：No such file or directory",
                ToolStatus::kFailed},
        EndCase{"empty_command", {{"command", "  \t"}}, "command 不能为空", ToolStatus::kFailed},
        EndCase{"missing_command", Json::object(), "command 不能为空", ToolStatus::kFailed},
        // sh would run only what comes before the NUL.
        EndCase{"nul_byte",
                {{"command", std::string("find . -delete\0", 15)}},
                "命令中含有 NUL 字符（\\0），无法原样交给 shell 执行",
                ToolStatus::kFailed}),
    [](const auto& info) { return info.param.name; });

TEST_F(ShellTest, StandardInputIsNotInherited) {
  // Our own standard input stays open without data for the whole test: a
  // command that inherited it would wait for it until the time-out.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int saved = ::dup(0);
  ::dup2(pipe_ends[0], 0);
  ToolOutcome outcome = run({{"command", "cat; echo done"}, {"timeout", 3}});
  ::dup2(saved, 0);
  for (int fd : {saved, pipe_ends[0], pipe_ends[1]}) ::close(fd);
  EXPECT_EQ(without_time(outcome.text), "done\n[退出码 0，用时 Xs]");
}

TEST_F(ShellTest, LiveOutputCarriesTheCallId) {
  ToolOutcome outcome = run({{"command", "echo one"}});
  ASSERT_EQ(outcome.status, ToolStatus::kOk);
  EXPECT_EQ(sink_.events, Json::parse(R"([{"type": "tool_output", "data": {"id": "call_1", "text": "one\n"}}])"));
}

// ---------------------------------------------------------------------------
// Output limits: 30,000 characters shown live, 200,000 kept, 16,000 returned

struct LimitCase {
  std::string name;
  std::string command;
  std::string output;  // what the command prints
};
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

std::string numbers(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "\n";
  return text;
}

std::string repeated(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line;
  return text;
}

class ShellLimits : public ShellTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ShellLimits, NoteOnceThenFirstAndLastParts) {
  const auto& c = GetParam();
  ToolOutcome outcome = run({{"command", c.command}});
  ASSERT_EQ(outcome.status, ToolStatus::kOk) << outcome.text.substr(0, 200);

  // Live: exactly the first 30,000 characters, then the note once.
  std::string shown;
  int notes = 0;
  for (const auto& event : sink_.events) {
    ASSERT_EQ(event["type"], "tool_output");
    ASSERT_EQ(event["data"]["id"], "call_1");
    std::string text = event["data"]["text"];
    if (text == "\n…（界面只显示前 30000 字符，完整结果会交给模型）\n")
      ++notes;
    else
      shown += text;
  }
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(sink_.events.back()["data"]["text"], "\n…（界面只显示前 30000 字符，完整结果会交给模型）\n");
  EXPECT_EQ(shown, utf8_prefix(c.output, 30000));

  // Returned: the kept text (200,000 characters at most, with its note),
  // the status line, and of that the first and the last 8,000 characters.
  std::string kept = utf8_prefix(c.output, 200000);
  if (utf8_length(c.output) > 200000) kept += "\n…（输出超过 200000 字符，已截断）";
  kept.resize(kept.find_last_not_of(" \n") + 1);
  std::smatch status;
  static const std::regex kStatus("\n\\[退出码 0，用时 [0-9]+\\.[0-9]s\\]$");
  ASSERT_TRUE(std::regex_search(outcome.text, status, kStatus)) << outcome.text.substr(outcome.text.size() - 200);
  std::string whole = kept + status.str();
  size_t length = utf8_length(whole);
  EXPECT_EQ(outcome.text, utf8_prefix(whole, 8000) + "\n…[已省略 " + std::to_string(length - 16000) + " 字符]…\n" +
                              utf8_suffix(whole, 8000));
}

INSTANTIATE_TEST_SUITE_P(Limits, ShellLimits,
                         ::testing::Values(
                             // About 109,000 characters: shown in part, kept whole.
                             LimitCase{"over_display_limit", "seq 1 20000", numbers(20000)},
                             // About 289,000 characters: also past what is kept.
                             LimitCase{"over_kept_limit", "seq 1 50000", numbers(50000)},
                             // 60,000 characters in 180,000 bytes: limits count characters, and
                             // characters split between two reads stay whole.
                             LimitCase{"chinese_counted_in_characters", "yes 你好 | head -n 20000",
                                       repeated("你好\n", 20000)}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Ending the whole process group

struct EndGroupCase {
  std::string name;
  std::string command;  // prints its pid first
  Json timeout;         // null: no time-out given
  bool stop;            // set the stop flag after half a second
  std::string status_line;
};
void PrintTo(const EndGroupCase& c, std::ostream* out) { *out << c.name; }

class ShellEndsGroup : public ShellTest, public ::testing::WithParamInterface<EndGroupCase> {};

TEST_P(ShellEndsGroup, NoProcessLeftBehind) {
  const auto& c = GetParam();
  Json arguments = {{"command", c.command}};
  if (!c.timeout.is_null()) arguments["timeout"] = c.timeout;
  std::thread stopper;
  if (c.stop)
    stopper = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop_ = true;
    });
  auto started = Clock::now();
  ToolOutcome outcome = run(arguments);
  auto took = Clock::now() - started;
  if (stopper.joinable()) stopper.join();

  EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  ASSERT_TRUE(outcome.text.ends_with("\n" + c.status_line)) << outcome.text;
  // A second of time-out, half a second until KILL, up to 0.8 s for the readers.
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_EQ(members_after(leading_pid(outcome.text), std::chrono::seconds(1)), std::vector<int>{});
}

const std::string kTimedOut = "[命令超时（1 秒），已终止。可以调大 timeout 参数或改为后台运行]";
const std::string kStopped = "[命令已被用户停止]";

INSTANTIATE_TEST_SUITE_P(
    Groups, ShellEndsGroup,
    ::testing::Values(EndGroupCase{"timeout", "echo $$; sleep 100 & sleep 100 & wait", 1, false, kTimedOut},
                      EndGroupCase{"timeout_as_text_below_one", "echo $$; sleep 100 & sleep 100 & wait", "0", false,
                                   kTimedOut},
                      // TERM ignored by the shell and both sleeps: only the KILL ends them.
                      EndGroupCase{"timeout_term_ignored", "trap '' TERM; echo $$; sleep 100 & sleep 100 & wait", 1,
                                   false, kTimedOut},
                      EndGroupCase{"stop", "echo $$; sleep 100 & sleep 100 & wait", nullptr, true, kStopped},
                      EndGroupCase{"stop_term_ignored", "trap '' TERM; echo $$; sleep 100 & sleep 100 & wait", nullptr,
                                   true, kStopped}),
    [](const auto& info) { return info.param.name; });

TEST_F(ShellTest, BackgroundJobHoldingTheOutputEndsWithTheCall) {
  auto started = Clock::now();
  ToolOutcome outcome = run({{"command", "echo $$; sleep 100 &"}});
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  EXPECT_EQ(without_time(outcome.text), std::to_string(leading_pid(outcome.text)) + "\n[退出码 0，用时 Xs]");
  EXPECT_EQ(members_after(leading_pid(outcome.text), std::chrono::seconds(1)), std::vector<int>{});
}

TEST_F(ShellTest, ProcessOutsideTheGroupHoldingTheOutputDoesNotHoldTheCall) {
  // setsid leaves the group, so nothing ends it; the readers must still stop.
  auto started = Clock::now();
  ToolOutcome outcome = run({{"command", "setsid sh -c 'echo $$; exec sleep 30' &"}});
  auto took = Clock::now() - started;
  int escaped = leading_pid(outcome.text);
  ::kill(escaped, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
}

TEST(ChildProcessTest, DestructorEndsTheGroup) {
  int group = 0;
  {
    ChildOptions options;
    options.argv = {"/bin/sh", "-c", "sleep 100 & sleep 100 & wait"};
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error();
    group = child->pid();
    auto until = Clock::now() + std::chrono::seconds(5);
    while (group_members(group).size() < 3 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(group_members(group).size(), 3u);
  }
  EXPECT_EQ(members_after(group, std::chrono::seconds(1)), std::vector<int>{});
}

// A descendant that left the group (a browser that its driver started) is
// its parent's to end first: it hears TERM from us only once the group is
// gone, a member that outlived the leader included (its zombie, which the
// first process may reap late, counts as gone). One that ignores TERM is
// killed when the grace runs out.
TEST(ChildProcessTest, DescendantsThatLeftTheGroupAreEndedAfterIt) {
  fs::path dir = make_temp_dir("talvi-strays");
  const std::string loop = "while :; do sleep 0.05; done";
  const std::string slow_end = "sleep 0.3; echo done >> LOG; exit 0";
  struct Case {
    std::string name;
    std::string group;       // the leader's script before the stray starts
    std::string stray_trap;  // the stray's answer to TERM
    std::string log;
    bool within_grace;
  };
  for (const Case& c : std::vector<Case>{
           {"leader_ends_slowly", "trap '" + slow_end + "' TERM;", "echo stray-term >> LOG; exit 0",
            "done\nstray-term\n", true},
           {"member_outlives_leader", "(trap '" + slow_end + "' TERM; " + loop + ") &",
            "echo stray-term >> LOG; exit 0", "done\nstray-term\n", true},
           {"stray_ignores_term", "trap '" + slow_end + "' TERM;", "", "done\n", false}}) {
    SCOPED_TRACE(c.name);
    fs::path log = dir / (c.name + ".log");
    fs::path stray_pid = dir / (c.name + ".pid");
    std::string stray = "trap '" + c.stray_trap + "' TERM; echo $$ > " + stray_pid.string() + "; " + loop;
    std::string script = c.group + " setsid sh -c \"" + stray + "\" & " + loop;
    script = std::regex_replace(script, std::regex("LOG"), log.string());
    ChildOptions options;
    options.argv = {"/bin/sh", "-c", script};
    options.kill_grace = std::chrono::milliseconds(2000);
    options.end_descendants = true;
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error();
    auto until = Clock::now() + std::chrono::seconds(5);
    while (!fs::exists(stray_pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream pid_file(stray_pid);
    int pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    auto started = Clock::now();
    child->end_group();
    auto took = Clock::now() - started;
    EXPECT_EQ(c.within_grace, took < std::chrono::milliseconds(1500)) << std::chrono::duration<double>(took).count();
    EXPECT_GE(took, std::chrono::milliseconds(300)) << "the group's own ending came first";
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.log);
    EXPECT_EQ(members_after(pid, std::chrono::seconds(1)), std::vector<int>{}) << "the stray's group is gone";
  }
  fs::remove_all(dir);
}

// Processes that end while /proc is read are left out, not an error: a
// busy shell starts and ends them while the whole tree is walked.
TEST(ChildProcessTest, WalkingProcessesThatEndMeanwhile) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", "while :; do /bin/true; done"};
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  auto until = Clock::now() + std::chrono::seconds(2);
  int walks = 0;
  while (Clock::now() < until) {
    ASSERT_NO_THROW({
      auto found = process_descendants(1);
      (void)std::count_if(found.begin(), found.end(), stamped_running);
    });
    ++walks;
  }
  EXPECT_GT(walks, 0);
}

TEST(ChildProcessTest, StartFailureIsTheSystemText) {
  ChildOptions options;
  options.argv = {"/nonexistent/program"};
  auto child = ChildProcess::start(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

// ---------------------------------------------------------------------------
// Approval

TEST_F(ShellTest, SmartModeRunsReadOnlyCommandsWithoutAsking) {
  config_.agent.confirm_mode = "smart";
  std::vector<Json> asked;
  context_.approve = [&](const std::string& kind, const std::string& title, const std::string& detail) {
    asked.push_back({kind, title, detail});
    return ApprovalDecision{false, false, false, "不行"};
  };
  test::write_text(workdir_ / "notes.txt", "n\n");

  ToolOutcome listing = run({{"command", "ls"}});
  EXPECT_EQ(without_time(listing.text), "notes.txt\n[退出码 0，用时 Xs]");
  EXPECT_TRUE(asked.empty());

  ToolOutcome touching = run({{"command", "touch made.txt"}});
  EXPECT_EQ(touching.status, ToolStatus::kRejected);
  EXPECT_EQ(touching.text, "用户拒绝了此操作，理由：不行。请根据用户意见调整方案，不要原样重复同一个请求。");
  EXPECT_FALSE(fs::exists(workdir_ / "made.txt"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], Json({"shell", "执行命令", "touch made.txt\n\n（目录：" + workdir_.string() + "）"}));
}

TEST_F(ShellTest, ApprovedCommandRunsInItsDirectory) {
  config_.agent.confirm_mode = "always";
  fs::create_directory(workdir_ / "sub");
  std::vector<std::string> details;
  context_.approve = [&](const std::string&, const std::string&, const std::string& detail) {
    details.push_back(detail);
    return ApprovalDecision{true, false, false, ""};
  };
  ToolOutcome outcome = run({{"command", "touch made.txt"}, {"cwd", "sub"}});
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  EXPECT_TRUE(fs::exists(workdir_ / "sub" / "made.txt"));
  EXPECT_EQ(details, std::vector<std::string>{"touch made.txt\n\n（目录：" + (workdir_ / "sub").string() + "）"});
}

// ---------------------------------------------------------------------------
// Proxy environment

struct ProxyCase {
  std::string name;
  bool apply_to_shell;
  std::string mode;
  std::string url;
  std::string no_proxy;
  std::string expected;  // the child's proxy variables, sorted
};
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ShellProxy : public ShellTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ShellProxy, ChildEnvironment) {
  const auto& c = GetParam();
  // The developer's own proxy settings must not leak into the test; one
  // inherited variable stands for them.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy"})
    cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  ScopedEnv inherited("http_proxy", "http://inherited:1");

  config_.proxy.apply_to_shell = c.apply_to_shell;
  config_.proxy.mode = c.mode;
  config_.proxy.url = c.url;
  config_.proxy.no_proxy = c.no_proxy;
  ToolOutcome outcome = run({{"command", "env | grep -Ei '^(all|https|http|no)_proxy=' | LC_ALL=C sort"}});
  EXPECT_EQ(without_time(outcome.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ShellProxy,
    ::testing::Values(
        ProxyCase{"applied", true, "custom", "http://127.0.0.1:7890", "localhost",
                  "ALL_PROXY=http://127.0.0.1:7890\nHTTPS_PROXY=http://127.0.0.1:7890\n"
                  "HTTP_PROXY=http://127.0.0.1:7890\nNO_PROXY=localhost\nall_proxy=http://127.0.0.1:7890\n"
                  "http_proxy=http://127.0.0.1:7890\nhttps_proxy=http://127.0.0.1:7890\nno_proxy=localhost\n"
                  "[退出码 0，用时 Xs]"},
        ProxyCase{"socks_names_resolved_by_proxy", true, "custom", "socks5://127.0.0.1:1080", "",
                  "ALL_PROXY=socks5h://127.0.0.1:1080\nHTTPS_PROXY=socks5h://127.0.0.1:1080\n"
                  "HTTP_PROXY=socks5h://127.0.0.1:1080\nNO_PROXY=\nall_proxy=socks5h://127.0.0.1:1080\n"
                  "http_proxy=socks5h://127.0.0.1:1080\nhttps_proxy=socks5h://127.0.0.1:1080\nno_proxy=\n"
                  "[退出码 0，用时 Xs]"},
        // The proxy excludes everything: the inherited variable goes too.
        ProxyCase{"applied_but_excluded", true, "custom", "http://127.0.0.1:7890", "*",
                  "(无输出)\n[退出码 0，用时 Xs]"},
        ProxyCase{"not_applied", false, "custom", "http://127.0.0.1:7890", "",
                  "http_proxy=http://inherited:1\n[退出码 0，用时 Xs]"},
        ProxyCase{"mode_none_keeps_inherited", true, "none", "http://127.0.0.1:7890", "",
                  "http_proxy=http://inherited:1\n[退出码 0，用时 Xs]"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace talvi
