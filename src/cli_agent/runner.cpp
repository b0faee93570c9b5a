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

std::string short_command_script(const Profile& profile, const std::vector<std::string>& words) {
  std::string script;
  std::string workdir = trim(profile.workdir);
  if (!workdir.empty()) {
    // The message travels inside single quotes as JSON: escape it for JSON
    // first (quotes and backslashes), then for the shell.
    std::string message = dump_compact(Json{{"type", "talvi_error"}, {"message", "找不到工作目录 " + workdir}});
    std::string quoted_message;
    for (char c : message) {
      if (c == '\'') quoted_message += "'\\''";
      else quoted_message += c;
    }
    script += "cd " + shell_dir(workdir) + " 2>/dev/null || { printf '%s\\n' '" + quoted_message + "'; exit 3; }\n";
  }
  script += "exec";
  for (const auto& word : words) script += " " + shell_quote(word);
  script += " </dev/null\n";
  return script;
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
