#include "front/terminal.h"

#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "agent/loop.h"
#include "net/client.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/config.h"
#include "agent/paths.h"
#include "store/sessions.h"
#include "front/tool_registry.h"
#include "update/self_update.h"

namespace talvi {

std::string paint(std::string_view code, std::string_view text, bool colour) {
  if (!colour) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

ApprovalDecision approval_answer(std::string_view answer) {
  std::string trimmed = trim(answer);
  std::string word = lowercase(trimmed);
  ApprovalDecision decision;
  if (word == "y" || word == "yes" || word == "是" || word == "好") {
    decision.ok = true;
  } else if (word == "a" || word == "all") {
    decision.ok = decision.always = true;
  } else {
    // The reason keeps the user's own letter case; only the "n" that says no goes.
    size_t start = trimmed.find_first_not_of("nN");
    if (start != std::string::npos) decision.reason = trim(std::string_view(trimmed).substr(start));
  }
  return decision;
}

namespace {

std::string text_member(const Json& data, const char* name) {
  if (!data.is_object()) return {};
  auto found = data.find(name);
  return found != data.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string plain_text(const Json& data) { return data.is_string() ? data.get<std::string>() : std::string(); }

constexpr std::string_view kCallTag = "<tool_call>";

// The length of the longest end of `text` that is the beginning of
// kCallTag without being all of it.
size_t partial_tag_length(std::string_view text) {
  for (size_t length = std::min(text.size(), kCallTag.size() - 1); length > 0; --length)
    if (kCallTag.starts_with(text.substr(text.size() - length))) return length;
  return 0;
}

// `text` without its leading white space, as the run trims a replaced text.
std::string_view without_leading_space(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n\f\v");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

}  // namespace

std::string EventPrinter::answer_text(std::string_view text) {
  if (text.empty()) return {};
  std::string out = in_reasoning_ ? "\n" : "";
  in_reasoning_ = false;
  printed_ += text;
  return out + std::string(text);
}

std::string EventPrinter::end_step() {
  std::string out = answer_text(held_);
  held_.clear();
  holding_call_ = false;
  printed_.clear();
  return out;
}

std::string EventPrinter::render(std::string_view type, const Json& data) {
  if (type == "reasoning") {
    // A piece that might have begun a call goes out first, in its place.
    std::string out;
    if (!holding_call_) {
      out = answer_text(held_);
      held_.clear();
    }
    if (!in_reasoning_) out += paint("2", "\n💭 ", colour_);
    in_reasoning_ = true;
    return out + paint("2", plain_text(data), colour_);
  }
  if (type == "delta") {
    held_ += plain_text(data);
    if (holding_call_) return {};
    size_t keep = held_.find(kCallTag);
    holding_call_ = keep != std::string::npos;
    if (!holding_call_) keep = held_.size() - partial_tag_length(held_);
    std::string out = answer_text(std::string_view(held_).substr(0, keep));
    held_.erase(0, keep);
    return out;
  }
  if (type == "text_replace") {
    // Only a step whose call was held back has anything to replace: the
    // text on screen is then the beginning of the new text, whose leading
    // white space the run has trimmed (and its trailing white space, which
    // may already be on screen).
    if (!holding_call_) return {};
    held_.clear();
    holding_call_ = false;
    std::string text = plain_text(data);
    std::string_view shown = without_leading_space(printed_);
    std::string out;
    if (text.starts_with(shown)) out = answer_text(std::string_view(text).substr(shown.size()));
    else if (!shown.starts_with(text)) out = answer_text("\n" + text);
    printed_.clear();
    return out;
  }

  std::string out = end_step();
  if (type == "tool_start") {
    out += paint("33",
                 "\n🔧 " + visible_controls(text_member(data, "name") + " " + utf8_prefix(text_member(data, "args"), 200)),
                 colour_) +
           "\n";
  } else if (type == "tool_output") {
    out += paint("2", "   │ " + text_member(data, "text"), colour_);
  } else if (type == "tool_end") {
    std::string result = text_member(data, "result");
    result.resize(std::min(result.size(), result.find('\n')));
    if (result.ends_with('\r')) result.pop_back();
    std::string ms = "0";
    if (data.is_object() && data.contains("ms") && data["ms"].is_number()) ms = data["ms"].dump();
    out += paint("2", "   ↳ " + utf8_prefix(result, 160) + "（" + ms + " ms）", colour_) + "\n";
  } else if (type == "notice") {
    out += paint("36", "\nℹ " + plain_text(data), colour_) + "\n";
  } else if (type == "error") {
    out += paint("31", "\n⚠ " + plain_text(data), colour_) + "\n";
  } else if (type == "stopped") {
    out += paint("31", "\n（已停止）", colour_) + "\n";
  } else {
    return out;
  }
  // Reasoning that comes after a tool line starts under its own mark again.
  in_reasoning_ = false;
  return out;
}

namespace {

constexpr const char* kGoodbye = "\n再见 👋\n";

constexpr const char* kHelp =
    "/model            列出模型配置\n"
    "/model <序号|id>   切换模型\n"
    "/new              新对话\n"
    "/cwd              显示工作目录\n"
    "/cwd <路径>       设置本对话的工作目录\n"
    "/cwd --default    使用全局默认目录\n"
    "/exit             退出\n";

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What the main thread and the Ctrl+C thread share. The Ctrl+C thread keeps
// it alive for as long as the process lasts.
struct Shared {
  std::atomic<bool> stop{false};     // the run's stop flag
  std::atomic<bool> running{false};  // a run is in progress
  bool colour = false;
  std::optional<termios> saved_mode;  // standard input's mode at start-up
  Fd wake_read;                       // the Ctrl+C thread writes a byte to
  Fd wake_write;                      // end a wait for input
};

// The Ctrl+C thread, for the rest of the process. During a run it presses
// stop and wakes an approval question; at the prompt it says goodbye, puts
// the terminal back as it was and ends the process.
void wait_for_interrupts(std::shared_ptr<Shared> shared) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  for (;;) {
    int signal = 0;
    if (sigwait(&interrupt, &signal) != 0) continue;
    if (shared->running.load()) {
      shared->stop.store(true);
      print(paint("31", "\n（正在停止…）", shared->colour) + "\n");
      char byte = 1;
      (void)!::write(shared->wake_write.get(), &byte, 1);
      continue;
    }
    print(kGoodbye);
    if (shared->saved_mode) ::tcsetattr(STDIN_FILENO, TCSANOW, &*shared->saved_mode);
    shutdown_tool_processes();
    std::_Exit(0);
  }
}

Status start_interrupt_thread(std::shared_ptr<Shared> shared) {
  // The thread takes no signal but the one it waits for, so that no handler
  // (libedit's window-size handler) ever interrupts it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  Status started;
  try {
    std::thread(wait_for_interrupts, std::move(shared)).detach();
  } catch (const std::system_error& error) {
    started = fail(std::string("无法启动 Ctrl+C 处理线程：") + error.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// libedit needs a UTF-8 character type to take CJK input and measure its
// width; the user's locale is used when it is UTF-8, else C.UTF-8.
void use_utf8_ctype() {
  std::setlocale(LC_CTYPE, "");
  if (std::string_view(nl_langinfo(CODESET)) != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
}

enum class Remember { kNo, kYes };

// Where the lines come from. With standard input and output both terminals,
// libedit gives line editing and history; otherwise lines are read plainly
// from the descriptor, and invalid UTF-8 ends the input. Both wait in poll()
// on standard input and the wake-up pipe, so that Ctrl+C can end a question
// asked during a run. Used by the main thread only.
class LineReader {
 public:
  enum class Outcome { kLine, kEnd, kCancelled };
  struct Read {
    Outcome outcome = Outcome::kEnd;
    std::string line;  // without its line end
  };

  LineReader(const Shared& shared, bool edit) : shared_(shared) {
    if (!edit) return;
    use_utf8_ctype();
    editor_ = el_init("talvi", stdin, stdout, stderr);
    if (!editor_) return;
    history_ = history_init();
    HistEvent event;
    history(history_, &event, H_SETSIZE, 1000);
    history(history_, &event, H_SETUNIQUE, 1);
    el_set(editor_, EL_EDITOR, "emacs");
    el_set(editor_, EL_SIGNAL, 1);
    el_set(editor_, EL_HIST, history, history_);
    el_set(editor_, EL_CLIENTDATA, this);
    el_set(editor_, EL_PROMPT_ESC, &LineReader::prompt_of, '\1');
    el_set(editor_, EL_GETCFN, &LineReader::read_char);
  }
  ~LineReader() {
    if (editor_) el_end(editor_);
    if (history_) history_end(history_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Prints the prompt (painted with `code`) and reads one line. With `cancel`,
  // the read ends as kCancelled once that flag is set.
  Read read(std::string_view code, std::string_view prompt, const std::atomic<bool>* cancel, Remember remember) {
    cancel_ = cancel;
    cancelled_ = false;
    Read result = editor_ ? read_edited(code, prompt, remember) : read_plain(code, prompt);
    cancel_ = nullptr;
    if (cancelled_) return {Outcome::kCancelled, {}};
    return result;
  }

 private:
  Read read_edited(std::string_view code, std::string_view prompt, Remember remember) {
    // Leading line ends go out before the prompt: libedit draws the prompt on
    // one line and would count them into its width.
    size_t text_start = prompt.find_first_not_of('\n');
    if (text_start == std::string_view::npos) text_start = prompt.size();
    print(prompt.substr(0, text_start));
    std::string_view text = prompt.substr(text_start);
    // "\1" marks where the colour codes begin and end: they take no room.
    prompt_ = shared_.colour ? "\1" + paint(code, "\1" + std::string(text) + "\1", true) + "\1" : std::string(text);

    // Into editing mode before the prompt shows (el_gets would switch only
    // at its first read), so that keys typed once the prompt is visible
    // never meet the terminal's own line editing; el_gets switches back.
    el_set(editor_, EL_PREP_TERM, 1);
    int count = 0;
    const char* got = el_gets(editor_, &count);
    if (!got || count <= 0) return {};
    std::string line(got, static_cast<size_t>(count));
    if (line.ends_with('\n')) line.pop_back();
    if (remember == Remember::kYes && !trim(line).empty()) {
      HistEvent event;
      history(history_, &event, H_ENTER, line.c_str());
    }
    return {Outcome::kLine, std::move(line)};
  }

  Read read_plain(std::string_view code, std::string_view prompt) {
    print(paint(code, prompt, shared_.colour));
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos || (ended_ && !buffer_.empty())) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end == std::string::npos ? std::string::npos : end + 1);
        if (!utf8_valid(line)) {
          buffer_.clear();
          ended_ = true;
          return {};
        }
        return {Outcome::kLine, std::move(line)};
      }
      if (ended_ || !wait_for_input()) return {};
      char chunk[4096];
      ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) ended_ = true;
      else buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  // Waits until standard input has something (or has ended); false when the
  // read was cancelled. Wake-ups while nothing is to be cancelled are dropped.
  bool wait_for_input() {
    for (;;) {
      if (cancel_ && cancel_->load()) {
        cancelled_ = true;
        return false;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {shared_.wake_read.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return true;  // the read that follows reports the trouble as the end
      }
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(shared_.wake_read.get(), drain, sizeof drain) > 0) {
        }
        continue;
      }
      if (fds[0].revents) return true;
    }
  }

  static LineReader& of(EditLine* editor) {
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return *static_cast<LineReader*>(self);
  }

  static char* prompt_of(EditLine* editor) { return of(editor).prompt_.data(); }

  // libedit's character source: one character decoded in the UTF-8 locale;
  // 1 for a character, 0 at the end of input, -1 when cancelled or failed.
  // A byte that breaks off a character starts afresh (a line end after a
  // broken character is still a line end); one that cannot start a character
  // is skipped.
  static int read_char(EditLine* editor, wchar_t* out) {
    LineReader& self = of(editor);
    std::mbstate_t state{};
    for (;;) {
      if (!self.wait_for_input()) return -1;
      char byte = 0;
      ssize_t got = ::read(STDIN_FILENO, &byte, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return -1;
      if (got == 0) return 0;
      wchar_t wide = 0;
      size_t used = std::mbrtowc(&wide, &byte, 1, &state);
      if (used == static_cast<size_t>(-1)) {
        state = {};
        used = std::mbrtowc(&wide, &byte, 1, &state);
      }
      if (used == static_cast<size_t>(-2)) continue;
      if (used == static_cast<size_t>(-1)) {
        state = {};
        continue;
      }
      *out = wide;
      return 1;
    }
  }

  const Shared& shared_;
  EditLine* editor_ = nullptr;
  History* history_ = nullptr;
  std::string prompt_;  // what libedit draws, with its non-printing parts marked
  std::string buffer_;  // plain input read but not yet handed out
  bool ended_ = false;  // plain input has ended
  const std::atomic<bool>* cancel_ = nullptr;
  bool cancelled_ = false;
};

// Prints each event of a run at once.
class PrintingSink : public EventSink {
 public:
  explicit PrintingSink(EventPrinter& printer) : printer_(printer) {}
  void emit(std::string_view type, const Json& data) override { print(printer_.render(type, data)); }

 private:
  EventPrinter& printer_;
};

std::optional<std::string> session_workdir(const Json& session) {
  auto found = session.find("workdir");
  if (found == session.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The loop on the main thread: the current conversation and the commands.
class Terminal {
 public:
  Terminal(std::shared_ptr<Shared> shared, LineReader& reader)
      : shared_(std::move(shared)), reader_(reader), printer_(shared_->colour), session_(new_session()) {}

  void greet() {
    Config config = load_config();
    auto profile = resolve_profile(Json::object(), config);
    if (!profile) {
      print(profile.error() + "\n");
      return;
    }
    print(paint("1;36", std::string("🌿 岚舟 Talvi v") + kVersion + " · 终端模式", shared_->colour) + "\n");
    print("当前模型：" + profile->name + "（" + profile->model + "）  输入 /help 查看命令，Ctrl+C 停止当前任务\n");
  }

  void loop() {
    for (;;) {
      auto read = reader_.read("1;32", "\n你 › ", nullptr, Remember::kYes);
      if (read.outcome != LineReader::Outcome::kLine) {
        print(kGoodbye);
        return;
      }
      std::string line = trim(read.line);
      if (line.empty()) continue;
      if (line == "/exit" || line == "/quit" || line == "/q") return;
      if (line == "/help") {
        print(kHelp);
      } else if (line == "/new") {
        session_ = new_session();
        print("已开始新对话\n");
      } else if (line == "/cwd") {
        show_workdir();
      } else if (auto rest = argument_of(line, "/cwd")) {
        set_workdir(*rest);
      } else if (line == "/model") {
        list_profiles();
      } else if (auto choice = argument_of(line, "/model")) {
        switch_profile(*choice);
      } else {
        send(line);
      }
    }
  }

 private:
  // The trimmed text after `command` and white space, when `line` is that
  // command with an argument.
  static std::optional<std::string> argument_of(const std::string& line, std::string_view command) {
    if (!line.starts_with(command) || line.size() <= command.size()) return std::nullopt;
    char next = line[command.size()];
    if (next != ' ' && next != '\t') return std::nullopt;
    return trim(std::string_view(line).substr(command.size()));
  }

  void show_workdir() {
    auto directory = resolve_workdir(session_workdir(session_), load_config().agent.workdir);
    if (directory) print("工作目录：" + directory->string() + "\n");
    else print(directory.error() + "\n");
  }

  void set_workdir(const std::string& text) {
    if (text == "--default") {
      session_["workdir"] = nullptr;
    } else {
      auto directory = resolve_workdir(text, load_config().agent.workdir);
      if (!directory) {
        print(directory.error() + "\n");
        return;
      }
      session_["workdir"] = directory->string();
    }
    if (auto saved = touch_and_save(session_); !saved) print("保存会话失败：" + saved.error() + "\n");
    print("已更新本对话的工作目录\n");
  }

  void list_profiles() {
    Config config = load_config();
    for (size_t i = 0; i < config.profiles.size(); ++i) {
      const Profile& p = config.profiles[i];
      print(std::string(" ") + (p.id == config.active ? "*" : " ") + " " + std::to_string(i + 1) + ". " + p.name +
            "  [" + p.id + "]  " + p.model + "  " + p.base_url + "\n");
    }
  }

  void switch_profile(const std::string& choice) {
    Config config = load_config();
    const Profile* found = nullptr;
    bool digits = !choice.empty() && choice.find_first_not_of("0123456789") == std::string::npos;
    if (digits && choice.size() <= 9) {
      size_t n = std::stoul(choice);
      if (n >= 1 && n <= config.profiles.size()) found = &config.profiles[n - 1];
    }
    for (size_t i = 0; !found && i < config.profiles.size(); ++i)
      if (config.profiles[i].id == choice) found = &config.profiles[i];
    if (!found) {
      print("未找到该模型配置\n");
      return;
    }
    Profile chosen = *found;
    config.active = chosen.id;
    if (auto saved = save_config(config); !saved) print("保存失败：" + saved.error() + "\n");
    else print("已切换到 " + chosen.name + "（" + chosen.model + "）\n");
  }

  void send(const std::string& message) {
    Config stored = load_config();
    auto effective = effective_config(stored, session_);
    if (!effective) {
      print(effective.error() + "\n");
      return;
    }
    Config& config = *effective;
    auto messages = session_.find("messages");
    bool first = messages == session_.end() || !messages->is_array() || messages->empty();
    if (first) session_["computer_confirm"] = config.agent.computer_confirm_default;
    auto workdir = resolve_run_workdir(session_workdir(session_), config.agent.workdir);
    if (!workdir) {
      print(workdir.error() + "。请用 /cwd 更新目录\n");
      return;
    }
    if (first) session_["title"] = utf8_prefix(message, 40);

    print(paint("1;36", "\n岚舟 › ", shared_->colour));
    printer_.interrupted();
    PrintingSink sink(printer_);
    TurnHooks hooks;
    hooks.sink = &sink;
    hooks.stop = &shared_->stop;
    hooks.shared_proxy = &stored.proxy;
    hooks.approve = [this](const std::string&, const std::string& title, const std::string& detail) {
      return ask(title, detail);
    };
    shared_->stop.store(false);
    shared_->running.store(true);
    if (!workdir->notice.empty()) sink.emit("notice", workdir->notice);
    Status status = run_turn(session_, config, workdir->path, {message, {}}, hooks, tools_);
    shared_->running.store(false);
    print(printer_.finish());
    if (!status) print(paint("31", "\n⚠ " + status.error(), shared_->colour) + "\n");
    print("\n");
    if (auto saved = touch_and_save(session_); !saved) print("保存会话失败：" + saved.error() + "\n");
  }

  // The approval question, on the run's thread. Ctrl+C while it waits stops
  // the run, and the question counts as refused. Control characters in the
  // question are shown as signs: a command must not be able to redraw the
  // line that asks for it.
  ApprovalDecision ask(const std::string& title, const std::string& detail) {
    print(printer_.finish());
    printer_.interrupted();
    print(paint("1;33", "\n⚠ 请求" + visible_controls(title) + "：", shared_->colour) + "\n" +
          visible_controls(detail) + "\n");
    auto read = reader_.read("1;33", "允许吗？[y] 允许  [a] 本会话都允许  [n 理由] 拒绝 › ", &shared_->stop,
                             Remember::kNo);
    if (read.outcome == LineReader::Outcome::kCancelled) return ApprovalDecision{};
    return approval_answer(read.line);
  }

  std::shared_ptr<Shared> shared_;
  LineReader& reader_;
  EventPrinter printer_;
  Json session_;
  ToolRegistry tools_ = standard_registry();
};

}  // namespace

int run_terminal() {
  // Before any thread exists: every thread made from here on inherits the
  // blocked SIGINT, so only the Ctrl+C thread's sigwait() ever takes it.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  auto shared = std::make_shared<Shared>();
  shared->colour = ::isatty(STDOUT_FILENO) == 1;
  bool edit = ::isatty(STDIN_FILENO) == 1 && shared->colour;
  if (termios mode{}; ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &mode) == 0) shared->saved_mode = mode;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "无法创建管道：%s\n", errno_text(errno).c_str());
    return 1;
  }
  shared->wake_read.reset(wake[0]);
  shared->wake_write.reset(wake[1]);

  LineReader reader(*shared, edit);
  if (auto started = start_interrupt_thread(shared); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  Terminal terminal(shared, reader);
  terminal.greet();
  terminal.loop();
  // The MCP servers lead process groups of their own: left running, they
  // would outlive the terminal.
  shutdown_tool_processes();
  return 0;
}

}  // namespace talvi
