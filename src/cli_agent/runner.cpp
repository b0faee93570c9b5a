#include "cli_agent/runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/child.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/attachments.h"

namespace talvi {

namespace {

constexpr auto kShortCommandLimit = std::chrono::seconds(40);
constexpr size_t kErrorChars = 600;
constexpr size_t kMaxOutputBytes = 4 * 1024 * 1024;

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
    size_t end = text.find_first_of(" \t", at);
    words.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    at = end;
  }
  return words;
}

// The directory as the remote or login shell should see it: "~" and "~/…"
// relative to that shell's $HOME.
std::string shell_dir(const std::string& workdir) {
  if (workdir == "~") return "\"$HOME\"";
  if (workdir.starts_with("~/")) return "\"$HOME\"/" + shell_quote(workdir.substr(2));
  return shell_quote(workdir);
}

struct ShortOutput {
  bool exited = false;
  int code = 0;
  std::string out;
  std::string err;
};

// Runs the words through the profile's transport, reading both outputs until
// they close and the process has ended, or the limit has passed.
Result<ShortOutput> run_short_command(const Profile& profile, const std::vector<std::string>& words) {
  auto argv = agent_command_line(profile, short_command_script(profile, words));
  if (!argv) return fail(argv.error());
  auto child = ChildProcess::start({*argv, {}, {}, {}});
  bool remote = !is_blank(profile.host);
  if (!child) {
    if (remote) return fail("无法启动 ssh：" + child.error() + "（需要系统自带的 OpenSSH 客户端）");
    return fail("无法启动命令行智能体：" + child.error());
  }
  auto deadline = std::chrono::steady_clock::now() + kShortCommandLimit;
  Fd out = child->take_stdout();
  Fd err = child->take_stderr();
  ShortOutput output;
  while (out.valid() || err.valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[8192];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      std::string& into = i == 0 ? output.out : output.err;
      if (got > 0 && into.size() < kMaxOutputBytes) into.append(buffer, static_cast<size_t>(got));
      if (got <= 0) (i == 0 ? out : err).reset();
    }
  }
  std::optional<ChildExit> exit;
  while (!(exit = child->poll_exit()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!exit) {
    child->end_group();
    if (remote) return fail("连接超时（40 秒）。请检查 SSH 主机名和网络");
    return fail("命令在 40 秒内没有结束，已终止");
  }
  output.exited = !exit->signaled;
  output.code = exit->code;
  return output;
}

// A "talvi_error" line the script printed (the working directory is missing).
std::optional<std::string> script_error(const std::string& out) {
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    std::string line = trim(std::string_view(out).substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? out.size() : end + 1;
    auto value = parse_json(line);
    if (value && value->is_object() && value->value("type", Json()) == "talvi_error" && (*value)["message"].is_string())
      return (*value)["message"].get<std::string>();
  }
  return std::nullopt;
}

Result<ShortOutput> run_checked(const Profile& profile, const std::vector<std::string>& words) {
  auto output = run_short_command(profile, words);
  if (!output) return output;
  if (output->exited && output->code == 0) return output;
  if (auto message = script_error(output->out)) return fail(*message);
  return fail(agent_failure_text(profile, output->err, output->exited, output->code));
}

}  // namespace

std::string agent_label(const Profile& profile) {
  if (profile.cli == "claude") return "Claude Code";
  if (profile.cli == "codex") return "Codex";
  if (profile.cli == "gemini") return "Gemini";
  if (profile.cli == "agy") return "Antigravity";
  return "命令行智能体";
}

std::string program_name(const Profile& profile) {
  std::string command = trim(profile.command);
  if (!command.empty()) return command;
  if (profile.cli == "codex" || profile.cli == "gemini" || profile.cli == "agy") return profile.cli;
  return "claude";
}

std::string shell_quote(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

namespace {

// A first line that changes to the profile's working directory, or reports
// a missing one as a "talvi_error" line and ends the script with status 3;
// empty when the profile names none.
std::string workdir_line(const Profile& profile) {
  std::string workdir = trim(profile.workdir);
  if (workdir.empty()) return "";
  // The message travels inside single quotes as JSON: escape it for JSON
  // first (quotes and backslashes), then for the shell.
  std::string message = dump_compact(Json{{"type", "talvi_error"}, {"message", "找不到工作目录 " + workdir}});
  std::string quoted_message;
  for (char c : message) {
    if (c == '\'') quoted_message += "'\\''";
    else quoted_message += c;
  }
  return "cd " + shell_dir(workdir) + " 2>/dev/null || { printf '%s\\n' '" + quoted_message + "'; exit 3; }\n";
}

// A value taken from an agent's own output (a session id, a tool rule) that
// begins with "-" would be read as an option: such values never reach a
// command line.
bool option_like(std::string_view word) { return word.starts_with("-"); }

}  // namespace

std::string short_command_script(const Profile& profile, const std::vector<std::string>& words) {
  std::string script = workdir_line(profile);
  script += "exec";
  for (const auto& word : words) script += " " + shell_quote(word);
  script += " </dev/null\n";
  return script;
}

std::string agent_command_text(const Profile& profile, const std::optional<std::string>& resume,
                               const std::vector<std::string>& rules) {
  std::vector<std::string> words = {program_name(profile)};
  std::string model = trim(profile.model);
  const std::string& permission = profile.permission;
  bool resuming = resume && !resume->empty() && !option_like(*resume);
  std::string prompt_word;  // agy's last word, written apart
  if (profile.cli == "codex") {
    words.push_back("exec");
    if (resuming) words.push_back("resume");
    std::string mode = permission == "full" ? "danger-full-access" : permission == "edit" ? "workspace-write" : "read-only";
    words.insert(words.end(), {"--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"" + mode + "\""});
    if (!model.empty()) words.insert(words.end(), {"-m", model});
    if (resuming) words.push_back(*resume);
    words.push_back("-");
  } else if (profile.cli == "agy") {
    words.insert(words.end(), {"--output-format", "stream-json"});
    if (permission == "edit") words.insert(words.end(), {"--mode", "accept-edits"});
    if (permission == "full") words.push_back("--dangerously-skip-permissions");
    if (!model.empty()) words.insert(words.end(), {"--model", model});
    if (resuming) words.insert(words.end(), {"--conversation", *resume});
    // The prompt is the value of "-p=": read from the prompt file when the
    // script runs, inside double quotes so that it stays one word.
    prompt_word = shell_quote("-p=") + "\"$(cat \"$f\")\"" + shell_quote("");
  } else if (profile.cli == "gemini") {
    std::string mode = permission == "full" ? "yolo" : permission == "edit" ? "auto_edit" : "default";
    words.insert(words.end(), {"--output-format", "stream-json", "--approval-mode", mode});
    if (!model.empty()) words.insert(words.end(), {"-m", model});
    if (resuming) words.insert(words.end(), {"--resume", *resume});
  } else {
    words.insert(words.end(), {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"});
    if (permission == "full") words.push_back("--dangerously-skip-permissions");
    else words.insert(words.end(), {"--permission-mode", permission == "edit" ? "acceptEdits" : "default"});
    if (!model.empty()) words.insert(words.end(), {"--model", model});
    std::vector<std::string> allowed;
    for (const auto& rule : rules)
      if (!rule.empty() && !option_like(rule)) allowed.push_back(rule);
    if (!allowed.empty()) {
      words.push_back("--allowedTools");
      words.insert(words.end(), allowed.begin(), allowed.end());
    }
    if (resuming) words.insert(words.end(), {"--resume", *resume});
  }
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += " ";
    text += shell_quote(word);
  }
  if (!prompt_word.empty()) text += " " + prompt_word;
  return text;
}

std::string run_script(const Profile& profile, const std::string& prompt, const std::optional<std::string>& resume,
                       const std::vector<std::string>& rules) {
  std::string encoded = shell_quote(base64_encode(prompt));
  std::string script = workdir_line(profile);
  // mktemp gives a file only we can read, under a name nobody can plant a
  // link at beforehand; the traps remove it when the script is ended by a
  // signal, the last line when it ends by itself.
  script +=
      "f=$(mktemp \"${TMPDIR:-/tmp}/talvi-prompt.XXXXXX\") || { printf '%s\\n' "
      "'{\"type\":\"talvi_error\",\"message\":\"无法创建临时文件\"}'; exit 3; }\n"
      "trap 'rm -f \"$f\"; exit 129' HUP\n"
      "trap 'rm -f \"$f\"; exit 130' INT\n"
      "trap 'rm -f \"$f\"; exit 143' TERM\n";
  script += "printf %s " + encoded + " | base64 -d >\"$f\" 2>/dev/null || printf %s " + encoded + " | base64 -D >\"$f\"\n";
  script += "exec 3<&0\n";
  script += agent_command_text(profile, resume, rules) + " <\"$f\" &\n";
  script +=
      "p=$!\n"
      "( cat <&3 >/dev/null 2>&1; kill -TERM $p 2>/dev/null ) >/dev/null 2>&1 &\n"
      "w=$!\n"
      "wait $p; st=$?\n"
      "kill $w 2>/dev/null; rm -f \"$f\"; exit $st\n";
  return script;
}

namespace {

// Standard error is kept as its first and last parts: a run has no time limit.
constexpr size_t kErrorKeep = 64 * 1024;
// A longer output line is dropped (a stream line is one event or message).
constexpr size_t kMaxLineBytes = 32 * 1024 * 1024;
// Linux takes no single argument longer than 128 KiB, and the script travels
// as one.
constexpr size_t kMaxScriptBytes = 120 * 1024;
// Output a left-behind child still holds open after the agent has ended.
constexpr auto kOutputGrace = std::chrono::milliseconds(500);
constexpr auto kStopWait = std::chrono::seconds(3);
constexpr auto kRound = std::chrono::milliseconds(200);
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// The beginning and the end of a stream that may grow without bound.
class HeadTail {
 public:
  void append(std::string_view bytes) {
    if (head_.size() < kErrorKeep) {
      size_t take = std::min(bytes.size(), kErrorKeep - head_.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    if (bytes.empty()) return;
    dropped_ = true;
    tail_.append(bytes);
    if (tail_.size() > 2 * kErrorKeep) tail_.erase(0, tail_.size() - kErrorKeep);
  }
  std::string text() const {
    if (!dropped_) return head_;
    std::string_view tail = tail_;
    if (tail.size() > kErrorKeep) tail.remove_prefix(tail.size() - kErrorKeep);
    return head_ + "\n…\n" + std::string(tail);
  }

 private:
  std::string head_;
  std::string tail_;
  bool dropped_ = false;
};

// Cuts standard output into lines as the bytes arrive.
class LineCutter {
 public:
  template <class Handler>
  void feed(std::string_view bytes, const Handler& handle) {
    while (!bytes.empty()) {
      size_t end = bytes.find('\n');
      std::string_view piece = bytes.substr(0, end);
      if (!overlong_) {
        if (pending_.size() + piece.size() > kMaxLineBytes) {
          overlong_ = true;
          pending_.clear();
        } else {
          pending_.append(piece);
        }
      }
      if (end == std::string_view::npos) return;
      if (!overlong_) emit(handle);
      overlong_ = false;
      pending_.clear();
      bytes.remove_prefix(end + 1);
    }
  }
  template <class Handler>
  void finish(const Handler& handle) {
    if (!overlong_ && !pending_.empty()) emit(handle);
    pending_.clear();
  }

 private:
  template <class Handler>
  void emit(const Handler& handle) {
    std::string_view line = pending_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    handle(line);
  }
  std::string pending_;
  bool overlong_ = false;
};

}  // namespace

Result<AgentExit> run_agent(const Profile& profile, const AgentRequest& request,
                            const std::function<void(std::string_view line)>& on_line,
                            const std::atomic<bool>* stop) {
  bool remote = !is_blank(profile.host);
  std::string script = run_script(profile, request.prompt, request.resume, request.rules);
  if (script.size() > kMaxScriptBytes)
    return fail("这条消息太长（连同此前对话的摘录编码后超过 120 KB），命令行智能体收不下；请缩短后再发");
  auto argv = agent_command_line(profile, script);
  if (!argv) return fail(argv.error());
  ChildOptions options;
  options.argv = std::move(*argv);
  if (!remote) options.directory = request.local_dir;
  options.stdin_pipe = true;
  options.kill_grace = std::chrono::milliseconds(300);
  options.end_descendants = true;
  auto child = ChildProcess::start(options);
  if (!child) {
    if (remote) return fail("无法启动 ssh：" + child.error() + "（需要系统自带的 OpenSSH 客户端）");
    return fail("无法启动命令行智能体：" + child.error());
  }
  // Our standard input stays open for the whole run: closing it is how the
  // watcher in the script (or, over ssh, the remote one) learns to stop.
  Fd input = child->take_stdin();
  Fd out = child->take_stdout();
  Fd err = child->take_stderr();
  LineCutter lines;
  HeadTail error_output;
  AgentExit result;
  std::optional<ChildExit> exit;
  std::optional<std::chrono::steady_clock::time_point> ended_at;    // the leader's end
  std::optional<std::chrono::steady_clock::time_point> stopped_at;  // our input closed
  auto handle = [&](std::string_view line) {
    if (!stopped_at) on_line(line);
  };
  while (out.valid() || err.valid()) {
    auto now = std::chrono::steady_clock::now();
    if (!stopped_at && stop && stop->load()) {
      result.stopped = true;
      stopped_at = now;
      input.reset();
    }
    if (!exit && (exit = child->poll_exit())) ended_at = now;
    if (ended_at && now - *ended_at > kOutputGrace) break;
    if (stopped_at && now - *stopped_at > kStopWait) break;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    auto round = stopped_at || ended_at ? kStopPoll : kRound;
    if (::poll(fds, 2, static_cast<int>(round.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (i == 0 ? out : err).reset();
        continue;
      }
      std::string_view bytes(buffer, static_cast<size_t>(got));
      if (i == 0) lines.feed(bytes, handle);
      else error_output.append(bytes);
    }
  }
  lines.finish(handle);
  // The output has ended (or is no longer waited for): the agent gets its
  // end of input and up to 3 s from the first close to end by itself.
  input.reset();
  if (!stopped_at) stopped_at = std::chrono::steady_clock::now();
  while (!exit && std::chrono::steady_clock::now() - *stopped_at < kStopWait) {
    exit = child->poll_exit();
    if (!exit) std::this_thread::sleep_for(kStopPoll);
  }
  ChildExit ended = child->end_group();
  if (exit) ended = *exit;
  result.exited = !ended.signaled;
  result.code = ended.code;
  result.error_output = error_output.text();
  return result;
}

Result<std::vector<std::string>> agent_command_line(const Profile& profile, const std::string& script) {
  std::vector<std::string> host_words = split_blanks(profile.host);
  if (host_words.empty()) {
    const char* shell = std::getenv("SHELL");
    std::string program = shell && *shell ? shell : "/bin/zsh";
    // Systems without zsh still have a POSIX shell.
    if (::access(program.c_str(), X_OK) != 0) program = "/bin/sh";
    return std::vector<std::string>{program, "-lc", script};
  }
  auto ssh = find_program("ssh");
  if (!ssh) return fail("无法启动 ssh：找不到程序（需要系统自带的 OpenSSH 客户端）");
  std::vector<std::string> argv = {*ssh, "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15",
                                   "-o", "ServerAliveCountMax=4"};
  argv.insert(argv.end(), host_words.begin(), host_words.end());
  argv.push_back("exec \"$SHELL\" -lc " + shell_quote(script));
  return argv;
}

std::string agent_failure_text(const Profile& profile, std::string_view error_output, bool exited, int code) {
  std::string lines;
  for (size_t at = 0; at < error_output.size();) {
    size_t end = error_output.find('\n', at);
    std::string_view line = error_output.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? error_output.size() : end + 1;
    if (is_blank(line)) continue;
    if (!lines.empty()) lines += "\n";
    lines += line;
  }
  std::string err = middle_cut(trim(lines), kErrorChars);
  std::string host = trim(profile.host);
  if (exited && code == 255 && !host.empty())
    return "SSH 连接「" + host + "」失败。请确认主机名、网络，以及已经配置好 SSH 密钥（岚舟不会输入密码）。" + err;
  if ((exited && code == 127) || err.find("not found") != std::string::npos) {
    std::string place = host.empty() ? "本机" : "「" + host + "」上";
    return "找不到程序「" + program_name(profile) + "」。请先在" + place + "安装并登录 " + agent_label(profile) +
           "，或在「程序路径」里填写完整路径。" + err;
  }
  if (!err.empty()) return "运行失败：" + err;
  return "运行失败（退出码 " + (exited ? std::to_string(code) : std::string("未知")) + "）";
}

Result<std::string> agent_version(const Profile& profile) {
  auto output = run_checked(profile, {program_name(profile), "--version"});
  if (!output) return fail(output.error());
  for (const std::string* text : {&output->out, &output->err}) {
    for (size_t at = 0; at < text->size();) {
      size_t end = text->find('\n', at);
      std::string line = trim(std::string_view(*text).substr(at, end == std::string::npos ? end : end - at));
      at = end == std::string::npos ? text->size() : end + 1;
      if (!line.empty()) return lossy_utf8(line);
    }
  }
  return fail("程序没有输出版本信息");
}

Result<std::vector<CliModel>> list_cli_models(const Profile& profile) {
  if (profile.cli == "claude")
    return std::vector<CliModel>{{"fable", "Fable（最新 Fable 模型）"},
                                 {"opus", "Opus（最新 Opus 模型）"},
                                 {"sonnet", "Sonnet（最新 Sonnet 模型）"}};
  if (profile.cli == "gemini") return fail("Gemini CLI 不能列出模型，请手动填写模型名称");
  if (profile.cli == "agy") {
    auto output = run_checked(profile, {program_name(profile), "models"});
    if (!output) return fail(output.error());
    std::vector<CliModel> models;
    for (size_t at = 0; at < output->out.size();) {
      size_t end = output->out.find('\n', at);
      std::string line = trim(std::string_view(output->out).substr(at, end == std::string::npos ? end : end - at));
      at = end == std::string::npos ? output->out.size() : end + 1;
      if (!line.empty()) models.push_back({lossy_utf8(line), lossy_utf8(line)});
    }
    return models;
  }
  if (profile.cli == "codex") {
    auto output = run_checked(profile, {program_name(profile), "debug", "models"});
    if (!output) return fail(output.error());
    size_t brace = output->out.find('{');
    if (brace == std::string::npos) return fail("Codex 没有返回模型目录");
    auto catalog = parse_json(std::string_view(output->out).substr(brace));
    if (!catalog) return fail("无法解析 Codex 的模型目录：" + catalog.error());
    auto list = catalog->is_object() ? catalog->find("models") : catalog->end();
    if (!catalog->is_object() || list == catalog->end() || !list->is_array()) return fail("Codex 的模型目录格式不对");
    std::vector<CliModel> models;
    for (const Json& item : *list) {
      if (!item.is_object()) continue;
      Json visibility = item.value("visibility", Json("list"));
      if (visibility != "list") continue;
      Json slug = item.value("slug", Json());
      if (!slug.is_string()) continue;
      Json name = item.value("display_name", slug);
      models.push_back({slug.get<std::string>(), name.is_string() ? name.get<std::string>() : slug.get<std::string>()});
    }
    std::sort(models.begin(), models.end(), [](const CliModel& a, const CliModel& b) { return a.id < b.id; });
    return models;
  }
  return fail("请选择命令行智能体：Claude Code、Codex、Antigravity 或 Gemini");
}

}  // namespace talvi
