// The terminal chat: its text pieces on their own, then the real `talvi cli`
// against the fake model service, typed at through a pseudo-terminal (line
// editing, colours, Ctrl+C) or fed through a pipe with its output going to a
// file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "store/config.h"
#include "support/fake_model.h"
#include "support/temp_home.h"
#include "front/terminal.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeModel;

// Generous: the whole suite runs under AddressSanitizer on two shared cores.
constexpr auto kWait = 60s;

// ---------------------------------------------------------------------------
// Text pieces

TEST(TerminalPaint, ColoursOnlyWhenAsked) {
  EXPECT_EQ(paint("1;36", "岚舟", true), "\x1b[1;36m岚舟\x1b[0m");
  EXPECT_EQ(paint("1;36", "岚舟", false), "岚舟");
}

struct AnswerCase {
  std::string name;
  std::string answer;
  bool ok;
  bool always;
  std::string reason;
};
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class TerminalApprovalAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TerminalApprovalAnswer, MeansWhatThePromptOffers) {
  ApprovalDecision decision = approval_answer(GetParam().answer);
  EXPECT_EQ(decision.ok, GetParam().ok);
  EXPECT_EQ(decision.always, GetParam().always);
  EXPECT_FALSE(decision.persist);
  EXPECT_EQ(decision.reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalApprovalAnswer,
    ::testing::Values(AnswerCase{"y", "y", true, false, ""}, AnswerCase{"yes_any_case_and_spaces", "  YeS \t", true, false, ""},
                      AnswerCase{"shi", "是", true, false, ""}, AnswerCase{"hao", "好", true, false, ""},
                      AnswerCase{"a", "a", true, true, ""}, AnswerCase{"all_upper", "ALL", true, true, ""},
                      AnswerCase{"n_with_reason", "n 太危险", false, false, "太危险"},
                      AnswerCase{"leading_n_and_N_go", " nN  不要删 ", false, false, "不要删"},
                      AnswerCase{"reason_keeps_case", "n Use Git", false, false, "Use Git"},
                      AnswerCase{"bare_n", "n", false, false, ""}, AnswerCase{"empty", "", false, false, ""},
                      AnswerCase{"anything_else_is_a_reason", "先别", false, false, "先别"},
                      AnswerCase{"yy_is_not_yes", "yy", false, false, "yy"}),
    [](const auto& info) { return info.param.name; });

// One run's events in order and what the terminal prints for them.
TEST(TerminalEventPrinter, PrintsEveryEventAsTheTerminalShowsIt) {
  std::string long_args = "{\"command\":\"" + std::string(300, 'x') + "\"}";
  std::string long_line;
  for (int i = 0; i < 100; ++i) long_line += "长";
  std::vector<std::pair<std::string, Json>> events = {
      {"session", Json{{"id", "abc"}}},
      {"reasoning", "先想"},
      {"reasoning", "一想"},
      {"delta", "好的，"},
      {"delta", "我看看。"},
      {"tool_start", {{"id", "c1"}, {"name", "run_shell"}, {"args", long_args}}},
      {"tool_output", {{"id", "c1"}, {"text", "a.txt\n"}}},
      {"tool_end", {{"id", "c1"}, {"result", long_line + "\r\n第二行"}, {"ms", 42}, {"status", "ok"}}},
      {"reasoning", "再想"},
      {"text_replace", "ignored"},
      {"delta", "完成"},
      {"notice", "已切换"},
      {"error", "出错了"},
      {"stopped", nullptr},
      {"done", nullptr},
  };
  std::string shown_args = "{\"command\":\"" + std::string(200 - 12, 'x');
  std::string shown_line;
  for (int i = 0; i < 100; ++i) shown_line += "长";

  EventPrinter plain(false);
  std::string text;
  for (const auto& [type, data] : events) text += plain.render(type, data);
  EXPECT_EQ(text, "\n💭 先想一想\n好的，我看看。"
                  "\n🔧 run_shell " + shown_args + "\n"
                  "   │ a.txt\n"
                  "   ↳ " + shown_line + "（42 ms）\n"
                  "\n💭 再想\n完成"
                  "\nℹ 已切换\n"
                  "\n⚠ 出错了\n"
                  "\n（已停止）\n");

  EventPrinter coloured(true);
  text.clear();
  for (const auto& [type, data] : events) text += coloured.render(type, data);
  EXPECT_EQ(text, "\x1b[2m\n💭 \x1b[0m\x1b[2m先想\x1b[0m\x1b[2m一想\x1b[0m\n好的，我看看。"
                  "\x1b[33m\n🔧 run_shell " + shown_args + "\x1b[0m\n"
                  "\x1b[2m   │ a.txt\n\x1b[0m"
                  "\x1b[2m   ↳ " + shown_line + "（42 ms）\x1b[0m\n"
                  "\x1b[2m\n💭 \x1b[0m\x1b[2m再想\x1b[0m\n完成"
                  "\x1b[36m\nℹ 已切换\x1b[0m\n"
                  "\x1b[31m\n⚠ 出错了\x1b[0m\n"
                  "\x1b[31m\n（已停止）\x1b[0m\n");
}

TEST(TerminalEventPrinter, CutsLongToolLinesByCharacters) {
  EventPrinter printer(false);
  std::string args, result;
  for (int i = 0; i < 250; ++i) args += "参";
  for (int i = 0; i < 170; ++i) result += "果";
  std::string start = printer.render("tool_start", {{"id", "c"}, {"name", "t"}, {"args", args}});
  std::string end = printer.render("tool_end", {{"id", "c"}, {"result", result}, {"ms", 7}, {"status", "ok"}});
  EXPECT_EQ(start, "\n🔧 t " + args.substr(0, 200 * 3) + "\n");
  EXPECT_EQ(end, "   ↳ " + result.substr(0, 160 * 3) + "（7 ms）\n");
}

struct HoldCase {
  std::string name;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> printed;  // per event, then what finish() prints
};
void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }

class TerminalHoldsCalls : public ::testing::TestWithParam<HoldCase> {};

// A call written into the answer text is never printed: the text from
// "<tool_call>" on (or a piece that may begin it) waits for the step's end.
TEST_P(TerminalHoldsCalls, PrintsOnlyWhatTheStepLeaves) {
  EventPrinter printer(false);
  std::vector<std::string> printed;
  for (const auto& [type, data] : GetParam().events) printed.push_back(printer.render(type, data));
  printed.push_back(printer.finish());
  EXPECT_EQ(printed, GetParam().printed);
}

const std::string kCallBody = "all>\n{\"name\": \"list_dir\", \"arguments\": {}}\n</tool_call>";
const std::pair<std::string, Json> kListStart = {"tool_start", {{"id", "c"}, {"name", "list_dir"}, {"args", "{}"}}};

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalHoldsCalls,
    ::testing::Values(
        HoldCase{"tag_split_in_two",
                 {{"delta", "我看看。<tool_c"}, {"delta", kCallBody}, {"text_replace", "我看看。"}, kListStart},
                 {"我看看。", "", "", "\n🔧 list_dir {}\n", ""}},
        HoldCase{"text_after_the_call",
                 {{"delta", "好的，\n"}, {"delta", "<tool_call>{\"name\":\"t\"}</tool_call>\n然后"},
                  {"text_replace", "好的，\n\n然后"}},
                 {"好的，\n", "", "\n然后", ""}},
        HoldCase{"trimmed_end_already_shown",
                 {{"delta", "好的，\n<"}, {"delta", "tool_call>{\"name\":\"t\"}</tool_call>"}, {"text_replace", "好的，"}},
                 {"好的，\n", "", "", ""}},
        HoldCase{"not_a_call_is_printed_at_the_end",
                 {{"delta", "用 <tool_c"}, {"delta", "all> 标签"}},
                 {"用 ", "", "<tool_call> 标签"}},
        HoldCase{"any_other_event_ends_the_step",
                 {{"delta", "<tool_call>{"}, {"error", "出错了"}},
                 {"", "<tool_call>{\n⚠ 出错了\n", ""}},
        HoldCase{"an_angle_bracket_that_begins_no_tag",
                 {{"delta", "a <"}, {"delta", "b> c<tool"}, {"delta", "s"}},
                 {"a ", "<b> c", "<tools", ""}},
        HoldCase{"reasoning_after_a_possible_start",
                 {{"delta", "x<"}, {"reasoning", "想"}, {"delta", "好"}},
                 {"x", "<\n💭 想", "\n好", ""}},
        HoldCase{"call_right_after_reasoning",
                 {{"reasoning", "想"}, {"delta", "<tool_call>{\"name\":\"t\"}</tool_call>"}, {"text_replace", ""},
                  kListStart},
                 {"\n💭 想", "", "", "\n🔧 list_dir {}\n", ""}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The real program

Json chunk(Json delta) { return {{"data", {{"choices", Json::array({{{"delta", std::move(delta)}}})}}}}; }
Json done() { return {{"done", true}}; }
Json answer(Json chunks) {
  chunks.push_back(done());
  return {{"sse", std::move(chunks)}};
}
Json text_answer(const std::string& text) { return answer(Json::array({chunk({{"content", text}})})); }
Json shell_call(const std::string& id, const std::string& command) {
  Json call = {{"index", 0},
               {"id", id},
               {"function", {{"name", "run_shell"}, {"arguments", dump_compact(Json{{"command", command}})}}}};
  return answer(Json::array({chunk({{"tool_calls", Json::array({call})}})}));
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// `talvi cli` on a pseudo-terminal of 200 columns. The test keeps the
// terminal's own end open too, so that its mode can be read after the
// program has ended. The destructor kills whatever is left and reaps it.
class PtyTalvi {
 public:
  PtyTalvi() {
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 200;
    if (::openpty(&master_, &terminal_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    ::tcgetattr(terminal_, &initial_mode_);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(master_);
      // The terminal becomes the controlling terminal of a new session, as a
      // terminal emulator would set it up (what <utmp.h>'s login_tty does).
      if (::setsid() < 0 || ::ioctl(terminal_, TIOCSCTTY, 0) != 0) ::_exit(126);
      for (int fd = 0; fd < 3; ++fd) ::dup2(terminal_, fd);
      ::setenv("TERM", "xterm", 1);
      ::execl(TALVI_BINARY, TALVI_BINARY, "cli", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtyTalvi() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(master_);
    ::close(terminal_);
  }
  PtyTalvi(const PtyTalvi&) = delete;
  PtyTalvi& operator=(const PtyTalvi&) = delete;

  // Waits until `text` shows up after the previous match (output with the
  // terminal's "\r\n" read as "\n") and moves past it.
  bool expect(const std::string& text, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string seen = output();
      size_t at = seen.find(text, cursor_);
      if (at != std::string::npos) {
        cursor_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no \"" << text << "\" in the output after offset " << cursor_ << ":\n" << seen;
        return false;
      }
      pump(100ms);
    }
  }

  // Keys as the user would type them.
  void type(const std::string& keys) {
    for (size_t done = 0; done < keys.size();) {
      ssize_t wrote = ::write(master_, keys.data() + done, keys.size() - done);
      if (wrote <= 0) return;
      done += static_cast<size_t>(wrote);
    }
  }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pump(20ms);
    }
    pump(50ms);
    return status_;
  }

  // Everything printed so far, "\r\n" read as "\n".
  std::string output() const { return replace_all(raw_, "\r\n", "\n"); }

  const termios& initial_mode() const { return initial_mode_; }
  // The terminal's mode as the program left it.
  termios mode() const {
    termios now{};
    ::tcgetattr(terminal_, &now);
    return now;
  }

 private:
  void pump(std::chrono::milliseconds timeout) {
    pollfd fd = {master_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return;
    char buffer[4096];
    ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got > 0) raw_.append(buffer, static_cast<size_t>(got));
  }

  int master_ = -1;
  int terminal_ = -1;
  int pid_ = -1;
  termios initial_mode_{};
  std::optional<int> status_;
  std::string raw_;
  size_t cursor_ = 0;
};

struct PipeRun {
  int status = -1;
  std::string out;
};

// `talvi cli` with `input` on a pipe and standard output going to a file.
PipeRun run_piped(const std::string& input, const fs::path& scratch) {
  fs::path out_path = scratch / "terminal-output.txt";
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::execl(TALVI_BINARY, TALVI_BINARY, "cli", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out);
  (void)write_all(in[1], input);
  ::close(in[1]);

  PipeRun run;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "talvi cli did not end";
      break;
    }
    ::usleep(20000);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_path).value_or("");
  return run;
}

// A new folder outside the data home (which tools may not touch).
fs::path make_work_dir() {
  std::string pattern = (fs::temp_directory_path() / "talvi-terminal-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return fs::canonical(pattern);
}

// A data home whose only model profile is the fake service, and a working
// directory elsewhere that is the global default.
class TerminalSession : public ::testing::Test {
 protected:
  TerminalSession() : work_(make_work_dir()) {
    Profile profile = test::fake_profile(model_);
    profile.tool_mode = "native";
    config_.profiles = {profile};
    config_.active = "fake";
    config_.agent.workdir = work_.string();
    write_config();
  }

  ~TerminalSession() override {
    std::error_code error;
    fs::remove_all(work_, error);
  }

  void write_config() { ASSERT_TRUE(save_config_to(home_.path() / "config.json", config_)); }

  // The stored conversations.
  std::vector<Json> sessions() {
    std::vector<Json> found;
    for (const auto& entry : fs::directory_iterator(home_.path() / "sessions")) {
      if (entry.path().extension() != ".json" || entry.path().filename().string().starts_with(".")) continue;
      found.push_back(*parse_json(*read_file(entry.path())));
    }
    return found;
  }

  // The contents of the tool messages in the model's last request.
  Json last_request_tool_contents() {
    auto requests = model_.requests();
    Json contents = Json::array();
    if (requests.empty()) return contents;
    Json body = *parse_json(requests.back().body);
    for (const auto& message : body["messages"])
      if (message.value("role", "") == "tool") contents.push_back(message.value("content", ""));
    return contents;
  }

  test::TempHome home_;
  FakeModel model_;
  fs::path work_;
  Config config_;
};

// Reasoning first, then the answer: the "💭" line in dim, a line break, the
// plain text; the conversation is stored where the web page lists it.
// Ctrl+D at the empty prompt ends the input.
TEST_F(TerminalSession, StreamsReasoningInDimThenTheAnswer) {
  model_.push(answer(Json::array({chunk({{"reasoning_content", "先想"}}), chunk({{"reasoning_content", "一想"}}),
                                  chunk({{"content", "二加二"}}), chunk({{"content", "等于四"}})})));
  PtyTalvi talvi;
  ASSERT_TRUE(talvi.expect("\x1b[1;36m🌿 岚舟 Talvi v0.3.25 · 终端模式\x1b[0m\n"
                           "当前模型：假模型（fake-model）  输入 /help 查看命令，Ctrl+C 停止当前任务\n"));
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("算一下\r");
  ASSERT_TRUE(talvi.expect("\x1b[1;36m\n岚舟 › \x1b[0m"
                           "\x1b[2m\n💭 \x1b[0m\x1b[2m先想\x1b[0m\x1b[2m一想\x1b[0m\n二加二等于四\n"));
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("\x04");  // Ctrl+D on an empty line: the end of input
  ASSERT_TRUE(talvi.expect("\n再见 👋\n"));
  EXPECT_EQ(talvi.wait_exit(), 0);

  auto stored = sessions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["title"], "算一下");
  EXPECT_EQ(stored[0]["messages"], Json::array({{{"role", "user"}, {"content", "算一下"}},
                                                 {{"role", "assistant"}, {"content", "二加二等于四"}}}));
}

struct ApprovalFlow {
  std::string name;
  std::vector<std::string> answers;  // one per question the program asks
  Json tool_messages;                // what the model then reads; ok contents are not compared
  Json auto_allow;                   // what the conversation remembers
};
void PrintTo(const ApprovalFlow& c, std::ostream* out) { *out << c.name; }

class TerminalApproval : public TerminalSession, public ::testing::WithParamInterface<ApprovalFlow> {};

// Two shell commands in two steps. "y" allows one at a time, "a" the rest of
// the conversation (the second is not asked), "n 太危险" refuses and hands the
// reason to the model.
TEST_P(TerminalApproval, AnswersReachTheModel) {
  const ApprovalFlow& flow = GetParam();
  model_.push(shell_call("c1", "touch one.txt"));
  model_.push(shell_call("c2", "touch two.txt"));
  model_.push(text_answer("完成"));

  PtyTalvi talvi;
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("建两个文件\r");
  for (const auto& reply : flow.answers) {
    ASSERT_TRUE(talvi.expect("\x1b[1;33m\n⚠ 请求执行命令：\x1b[0m\n"));
    ASSERT_TRUE(talvi.expect("（目录：" + work_.string() + "）\n"));
    ASSERT_TRUE(talvi.expect("允许吗？[y] 允许  [a] 本会话都允许  [n 理由] 拒绝 › "));
    talvi.type(reply + "\r");
  }
  ASSERT_TRUE(talvi.expect("完成\n"));
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("/q\r");
  EXPECT_EQ(talvi.wait_exit(), 0);
  EXPECT_EQ(count_of(talvi.output(), "允许吗？"), flow.answers.size());

  auto stored = sessions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["auto_allow"], flow.auto_allow);
  Json tools = Json::array(), contents = Json::array();
  for (const auto& message : stored[0]["messages"]) {
    if (message.value("role", "") != "tool") continue;
    contents.push_back(message["content"]);
    bool ok = message["status"] == "ok";
    tools.push_back({{"status", message["status"]}, {"content", ok ? Json() : message["content"]}});
  }
  EXPECT_EQ(tools, flow.tool_messages);
  EXPECT_EQ(last_request_tool_contents(), contents);
}

const Json kOk = {{"status", "ok"}, {"content", nullptr}};
Json refused(const std::string& reason_part) {
  return {{"status", "rejected"},
          {"content", "用户拒绝了此操作" + reason_part + "。请根据用户意见调整方案，不要原样重复同一个请求。"}};
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TerminalApproval,
    ::testing::Values(ApprovalFlow{"y_asks_each_time", {"y", "y"}, Json::array({kOk, kOk}), Json::array()},
                      ApprovalFlow{"a_allows_the_rest", {"a"}, Json::array({kOk, kOk}), Json::array({"shell"})},
                      ApprovalFlow{"n_with_reason_then_empty",
                                   {"n 太危险", ""},
                                   Json::array({refused("，理由：太危险"), refused("")}),
                                   Json::array()}),
    [](const auto& info) { return info.param.name; });

// The living processes whose command line holds `word`.
std::vector<int> processes_with(const std::string& word) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto command = read_file(entry.path() / "cmdline");
    auto stat = read_file(entry.path() / "stat");
    if (!command || !stat || command->find(word) == std::string::npos) continue;
    size_t state = stat->rfind(')');
    if (state != std::string::npos && state + 2 < stat->size() && (*stat)[state + 2] == 'Z') continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// Ctrl+C while a command runs stops the run (and the command) and comes back
// to the prompt; the program goes on.
TEST_F(TerminalSession, CtrlCDuringARunStopsItAndReturnsToThePrompt) {
  const std::string command = "sleep 37.25";
  const std::string mark = "37.25";  // in the shell's command line and in sleep's
  model_.push(shell_call("c1", command));
  PtyTalvi talvi;
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("睡一会\r");
  ASSERT_TRUE(talvi.expect("\x1b[33m\n🔧 run_shell"));
  ASSERT_TRUE(talvi.expect("允许吗？"));
  talvi.type("y\r");
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (processes_with(mark).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(processes_with(mark).empty()) << "the command never started";

  auto pressed = std::chrono::steady_clock::now();
  talvi.type("\x03");
  ASSERT_TRUE(talvi.expect("\x1b[31m\n（正在停止…）\x1b[0m\n"));
  ASSERT_TRUE(talvi.expect("\x1b[31m\n（已停止）\x1b[0m\n"));
  ASSERT_TRUE(talvi.expect("你 › "));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 20s);
  EXPECT_TRUE(processes_with(mark).empty());
  EXPECT_EQ(model_.requests().size(), 1u);

  talvi.type("/exit\r");
  EXPECT_EQ(talvi.wait_exit(), 0);
}

// Ctrl+C while the approval question waits stops the run at once: the
// question counts as refused and nothing runs.
TEST_F(TerminalSession, CtrlCAtTheApprovalQuestionStopsTheRun) {
  model_.push(shell_call("c1", "touch never.txt"));
  PtyTalvi talvi;
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("建个文件\r");
  ASSERT_TRUE(talvi.expect("允许吗？[y] 允许  [a] 本会话都允许  [n 理由] 拒绝 › "));
  talvi.type("\x03");
  ASSERT_TRUE(talvi.expect("\x1b[31m\n（正在停止…）\x1b[0m\n"));
  ASSERT_TRUE(talvi.expect("\x1b[31m\n（已停止）\x1b[0m\n"));
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("/exit\r");
  EXPECT_EQ(talvi.wait_exit(), 0);

  EXPECT_FALSE(fs::exists(work_ / "never.txt"));
  EXPECT_EQ(model_.requests().size(), 1u);
  auto stored = sessions();
  ASSERT_EQ(stored.size(), 1u);
  Json last = stored[0]["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["status"], "rejected");
}

// Ctrl+C at the prompt says goodbye, ends with status 0 and leaves the
// terminal in the mode it found it in. Before that, the line editor takes CJK
// input, deletes a whole character with one backspace and recalls history.
// The terminal is left as a fresh one is (no IUTF8), so that keys which met
// the terminal's own line editing would show.
TEST_F(TerminalSession, CtrlCAtThePromptEndsTheProgram) {
  fs::create_directories(work_ / "目录");
  PtyTalvi talvi;
  termios before = talvi.initial_mode();
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("/model 2\xe5\r");  // a broken character does not swallow the line end
  ASSERT_TRUE(talvi.expect("未找到该模型配置\n"));
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("/cwd " + work_.string() + "/目录录\x7f\r");
  ASSERT_TRUE(talvi.expect("已更新本对话的工作目录\n"));
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("/cwd\r");
  ASSERT_TRUE(talvi.expect("工作目录：" + (work_ / "目录").string() + "\n"));
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("\x1b[A\x1b[A\x1b[A\r");  // three lines back: "/model 2"
  ASSERT_TRUE(talvi.expect("未找到该模型配置\n"));
  ASSERT_TRUE(talvi.expect("你 › "));

  talvi.type("\x03");
  ASSERT_TRUE(talvi.expect("\n再见 👋\n"));
  EXPECT_EQ(talvi.wait_exit(), 0);
  termios after = talvi.mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

struct PipedCase {
  std::string name;
  bool with_profile;
  std::string input;     // "{work}", "{sub}" and "{missing}" are filled in
  std::string expected;  // the same, plus "{url}"
};
void PrintTo(const PipedCase& c, std::ostream* out) { *out << c.name; }

class TerminalPiped : public TerminalSession, public ::testing::WithParamInterface<PipedCase> {};

// With input from a pipe and output to a file: plain lines in, the exact text
// out, no escape sequence anywhere.
TEST_P(TerminalPiped, PrintsExactlyThisText) {
  const PipedCase& c = GetParam();
  if (!c.with_profile) {
    config_.profiles.clear();
    write_config();
  }
  fs::create_directories(work_ / "sub");
  auto fill = [&](std::string text) {
    text = replace_all(text, "{work}", work_.string());
    text = replace_all(text, "{sub}", (work_ / "sub").string());
    text = replace_all(text, "{missing}", (work_ / "missing").string());
    return replace_all(text, "{url}", model_.base_url());
  };
  PipeRun run = run_piped(fill(c.input), home_.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, fill(c.expected));
}

const std::string kBanner =
    "🌿 岚舟 Talvi v0.3.25 · 终端模式\n"
    "当前模型：假模型（fake-model）  输入 /help 查看命令，Ctrl+C 停止当前任务\n";
const std::string kPrompt = "\n你 › ";
const std::string kBye = "\n再见 👋\n";
const std::string kNoModel = "尚未配置任何模型，请先在「设置 → 模型」中添加";

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalPiped,
    ::testing::Values(
        PipedCase{"help_and_model",
                  true,
                  "/help\n/model\n  /model 2  \n/model fake\n/model 1\n",
                  kBanner + kPrompt +
                      "/model            列出模型配置\n"
                      "/model <序号|id>   切换模型\n"
                      "/new              新对话\n"
                      "/cwd              显示工作目录\n"
                      "/cwd <路径>       设置本对话的工作目录\n"
                      "/cwd --default    使用全局默认目录\n"
                      "/exit             退出\n" +
                      kPrompt + " * 1. 假模型  [fake]  fake-model  {url}\n" + kPrompt + "未找到该模型配置\n" + kPrompt +
                      "已切换到 假模型（fake-model）\n" + kPrompt + "已切换到 假模型（fake-model）\n" + kPrompt + kBye},
        PipedCase{"cwd_and_default",
                  true,
                  "/cwd\n/cwd {sub}\n/cwd\n/new\n/cwd\n/cwd {sub}\n/cwd --default\n/cwd\n/cwd {missing}\n/cwd\n",
                  kBanner + kPrompt + "工作目录：{work}\n" + kPrompt + "已更新本对话的工作目录\n" + kPrompt +
                      "工作目录：{sub}\n" + kPrompt + "已开始新对话\n" + kPrompt + "工作目录：{work}\n" + kPrompt +
                      "已更新本对话的工作目录\n" + kPrompt + "已更新本对话的工作目录\n" + kPrompt + "工作目录：{work}\n" +
                      kPrompt + "工作目录不存在或不可访问：{missing}\n" + kPrompt + "工作目录：{work}\n" + kPrompt + kBye},
        PipedCase{"blank_lines_then_exit_command", true, "\n   \n\t\n/quit\n/help\n", kBanner + kPrompt + kPrompt + kPrompt +
                                                                                     kPrompt},
        PipedCase{"last_line_without_its_end", true, "/model 9", kBanner + kPrompt + "未找到该模型配置\n" + kPrompt + kBye},
        PipedCase{"invalid_utf8_ends_the_input", true, "/model 9\n\xff\xfe\n/help\n",
                  kBanner + kPrompt + "未找到该模型配置\n" + kPrompt + kBye},
        PipedCase{"no_model_says_so_and_goes_on", false, "/model\n你好\n",
                  kNoModel + "\n" + kPrompt + kPrompt + "\n岚舟 › \n⚠ " + kNoModel + "\n\n" + kPrompt + kBye}),
    [](const auto& info) { return info.param.name; });

// A whole run with its output in a file: reasoning, a tool behind the
// approval question (answered on the next input line) and the answer, with
// no escape sequence anywhere.
TEST_F(TerminalSession, RunWithOutputInAFileHasNoEscapes) {
  Json call = {{"index", 0},
               {"id", "c1"},
               {"function", {{"name", "run_shell"}, {"arguments", R"({"command":"touch piped.txt"})"}}}};
  model_.push(answer(Json::array({chunk({{"reasoning_content", "想想"}}), chunk({{"content", "我来建文件"}}),
                                  chunk({{"tool_calls", Json::array({call})}})})));
  model_.push(text_answer("建好了"));
  PipeRun run = run_piped("建个文件\ny\n", home_.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  std::string expected_start = kBanner + kPrompt + "\n岚舟 › \n💭 想想\n我来建文件\n🔧 run_shell {\"command\":\"touch piped.txt\"}\n" +
                               "\n⚠ 请求执行命令：\ntouch piped.txt\n\n（目录：" + work_.string() + "）\n" +
                               "允许吗？[y] 允许  [a] 本会话都允许  [n 理由] 拒绝 › " + "   ↳ ";
  EXPECT_TRUE(run.out.starts_with(expected_start)) << run.out;
  EXPECT_TRUE(run.out.ends_with(" ms）\n建好了\n" + kPrompt + kBye)) << run.out;
  EXPECT_TRUE(fs::exists(work_ / "piped.txt"));
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0]["title"], "建个文件");
}

std::string without_durations(const std::string& text) {
  static const std::regex kDuration("（[0-9]+ ms）");
  return std::regex_replace(text, kDuration, "（… ms）");
}

// A model in prompt mode writes its call into the text, the tag split across
// two pieces: the terminal shows the words around it and the tool line, never
// the block. A later answer that only mentions the tag is printed as sent.
TEST_F(TerminalSession, PromptModeCallsAreNotPrintedAsText) {
  config_.profiles[0].tool_mode = "prompt";
  write_config();
  model_.push(answer(Json::array({chunk({{"content", "我先看看目录。<tool_c"}}),
                                  chunk({{"content", "all>\n{\"name\": \"list_dir\", \"arguments\": {}}\n</tool_call>"}})})));
  model_.push(text_answer("目录是空的。"));
  model_.push(answer(Json::array({chunk({{"content", "要用 <tool_c"}}), chunk({{"content", "all> 标签写调用。"}})})));
  PipeRun run = run_piped("看看目录\n怎么调用工具\n", home_.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(without_durations(run.out), kBanner + kPrompt + "\n岚舟 › 我先看看目录。\n🔧 list_dir {}\n   ↳ " +
                                            work_.string() + "（共 0 项）（… ms）\n目录是空的。\n" + kPrompt +
                                            "\n岚舟 › 要用 <tool_call> 标签写调用。\n" + kPrompt + kBye);
  EXPECT_EQ(model_.requests().size(), 3u);
}

// A command that would redraw its own approval line on a terminal ("\r",
// then ESC [2K to clear the line) is shown with its control characters as
// signs, and runs as the model wrote it once allowed.
TEST_F(TerminalSession, ApprovalShowsControlCharactersOfTheCommand) {
  const std::string command = "touch x #\r\x1b[2Kls -la";
  model_.push(shell_call("c1", command));
  model_.push(text_answer("好了"));
  PtyTalvi talvi;
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("列个目录\r");
  ASSERT_TRUE(talvi.expect("\x1b[33m\n🔧 run_shell {\"command\":\"touch x #\\r\\u001b[2Kls -la\"}\x1b[0m\n"));
  ASSERT_TRUE(talvi.expect("\x1b[1;33m\n⚠ 请求执行命令：\x1b[0m\ntouch x #␍␛[2Kls -la\n\n（目录：" + work_.string() +
                           "）\n"));
  ASSERT_TRUE(talvi.expect("允许吗？"));
  talvi.type("y\r");
  ASSERT_TRUE(talvi.expect("好了\n"));
  ASSERT_TRUE(talvi.expect("你 › "));
  talvi.type("/q\r");
  EXPECT_EQ(talvi.wait_exit(), 0);
  EXPECT_EQ(talvi.output().find("#\r\x1b"), std::string::npos);
  EXPECT_TRUE(fs::exists(work_ / "x"));
}

}  // namespace
}  // namespace talvi
