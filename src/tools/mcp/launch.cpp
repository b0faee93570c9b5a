#include "tools/mcp/launch.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "net/client.h"
#include "store/data_home.h"
#include "tools/mcp/browser.h"

namespace talvi::mcp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNodePage = "https://nodejs.org/zh-cn/download";
constexpr const char* kUvGuide = "https://docs.astral.sh/uv/getting-started/installation/";
constexpr const char* kPythonPage = "https://www.python.org/downloads/";

// The markers around the login shell's PATH: whatever the shell's start-up
// files print before or after it is left out.
constexpr std::string_view kPathBegin = "__TALVI_PATH_BEGIN__";
constexpr std::string_view kPathEnd = "__TALVI_PATH_END__";

std::vector<std::string> split_path(std::string_view text) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    entries.emplace_back(text.substr(start, colon == std::string_view::npos ? text.npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

bool folder_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The "bin" folder of the newest Node version that nvm installed.
std::optional<fs::path> newest_nvm_bin(const fs::path& home) {
  std::optional<std::string> best;
  fs::path versions = home / ".nvm" / "versions" / "node";
  std::error_code error;
  for (fs::directory_iterator it(versions, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!folder_exists(it->path() / "bin")) continue;
    if (!best || version_less(*best, name)) best = name;
  }
  if (!best) return std::nullopt;
  return versions / *best / "bin";
}

bool is_bare_name(const std::string& command) {
  return !command.empty() && command.find('/') == std::string::npos;
}

}  // namespace

bool version_less(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view text) -> std::optional<std::vector<unsigned long>> {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    std::vector<unsigned long> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = text.find('.', start);
      std::string_view piece = text.substr(start, dot == text.npos ? text.npos : dot - start);
      if (piece.empty() || piece.size() > 9 || piece.find_first_not_of("0123456789") != piece.npos) return std::nullopt;
      parts.push_back(std::stoul(std::string(piece)));
      if (dot == text.npos) break;
      start = dot + 1;
    }
    return parts;
  };
  auto left = numbers(a), right = numbers(b);
  if (left && right) return *left < *right;
  if (left != right) return !left;  // names that are versions rank above others
  return a < b;
}

std::string augmented_path(std::string_view inherited, const std::vector<std::string>& login_shell_entries,
                           const fs::path& home) {
  std::vector<std::string> entries = split_path(inherited);
  if (inherited.empty()) entries.clear();
  auto add = [&](const std::string& entry) {
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  };
  for (const std::string& entry : login_shell_entries)
    if (!entry.empty()) add(entry);
  std::vector<fs::path> usual = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  if (!home.empty())
    for (const char* sub : {".local/bin", ".cargo/bin", ".bun/bin", ".volta/bin", ".deno/bin"}) usual.push_back(home / sub);
  if (!home.empty())
    if (auto nvm = newest_nvm_bin(home)) usual.push_back(*nvm);
  for (const fs::path& folder : usual)
    if (folder_exists(folder)) add(folder.string());
  std::string joined;
  for (const std::string& entry : entries) joined += (joined.empty() ? "" : ":") + entry;
  return joined;
}

std::optional<fs::path> find_command(const std::string& command, std::string_view path) {
  if (command.empty()) return std::nullopt;
  if (!is_bare_name(command)) {
    std::error_code error;
    if (fs::exists(command, error)) return fs::path(command);
    return std::nullopt;
  }
  for (const std::string& entry : split_path(path)) {
    if (entry.empty()) continue;
    fs::path candidate = fs::path(entry) / command;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string not_found_text(const std::string& command, std::string_view path) {
  std::string name = fs::path(command).filename().string();
  std::string text;
  if (name == "npx" || name == "npm" || name == "node" || name == "pnpm" || name == "yarn")
    text = "找不到命令「" + command + "」：这个服务需要 Node.js。请先到 " + kNodePage +
           " 下载安装（选 LTS 长期支持版），装好后重新打开岚舟";
  else if (name == "uvx" || name == "uv")
    text = "找不到命令「" + command + "」：这个服务需要 uv。安装方法见 " + kUvGuide + " ，装好后重新打开岚舟";
  else if (name == "python" || name == "python3" || name == "py")
    text = "找不到命令「" + command + "」：这个服务需要 Python。请先到 " + kPythonPage + " 下载安装，装好后重新打开岚舟";
  else
    text = "找不到命令「" + command + "」。请确认已安装，或填写完整路径";
  if (is_bare_name(command)) text += "\n\n已查找的目录：" + std::string(path);
  return text;
}

std::vector<std::string> ask_login_shell_path(const std::string& shell, std::chrono::milliseconds limit) {
  if (shell.empty() || shell[0] != '/') return {};
  ChildOptions options;
  options.argv = {shell, "-lc",
                  "printf '\\n%s%s%s\\n' '" + std::string(kPathBegin) + "' \"$PATH\" '" + std::string(kPathEnd) + "'"};
  options.kill_grace = std::chrono::milliseconds(200);
  auto child = ChildProcess::start(options);
  if (!child) return {};
  Fd out = child->take_stdout();
  Fd err = child->take_stderr();
  err.reset();  // what the start-up files complain about is not ours to read
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{out.get(), POLLIN, 0};
    int got = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > (1 << 20)) break;
    if (text.find(kPathEnd) != std::string::npos) break;
  }
  child->end_group();
  size_t begin = text.find(kPathBegin);
  if (begin == std::string::npos) return {};
  begin += kPathBegin.size();
  size_t end = text.find(kPathEnd, begin);
  if (end == std::string::npos) return {};
  std::vector<std::string> entries;
  for (std::string& entry : split_path(std::string_view(text).substr(begin, end - begin)))
    if (!entry.empty() && entry[0] == '/') entries.push_back(std::move(entry));
  return entries;
}

const std::vector<std::string>& login_shell_path() {
  static std::once_flag once;
  static std::vector<std::string> entries;
  std::call_once(once, [] {
    const char* shell = std::getenv("SHELL");
    entries = ask_login_shell_path(shell ? shell : "", std::chrono::seconds(3));
  });
  return entries;
}

std::string current_augmented_path() {
  const char* inherited = std::getenv("PATH");
  return augmented_path(inherited ? inherited : "", login_shell_path(), home_dir());
}

fs::path server_workdir(const McpServer& server) {
  return trim(server.cwd).empty() ? data_home() / "mcp" : fs::path(server.cwd);
}

Result<ChildOptions> launch_options(const McpServer& server, const std::vector<std::string>& args,
                                    const Proxy& proxy) {
  std::string command = trim(server.command);
  if (command.empty()) return fail("没有填写启动命令");
  std::string path = current_augmented_path();
  auto program = find_command(command, path);
  if (!program) return fail(not_found_text(command, path));

  ChildOptions options;
  options.argv.push_back(program->string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // What this machine needs goes before the profile pair, which stays last.
  std::vector<std::string> extra = host_args(server.args, browser_host(path));
  size_t at = options.argv.size() - (needs_profile_dir(server.args) && args.size() >= 2 ? 2 : 0);
  options.argv.insert(options.argv.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  options.set.emplace_back("PATH", path);
  if (proxy.apply_to_shell && proxy.mode != "none") {
    options.unset = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
    for (auto& pair : child_proxy_env(proxy)) options.set.push_back(std::move(pair));
  }
  for (const auto& [name, value] : server.env) {
    std::erase_if(options.set, [&](const auto& pair) { return pair.first == name; });
    options.set.emplace_back(name, value);
  }
  // A folder that cannot be made shows when the start fails.
  options.directory = server_workdir(server);
  if (trim(server.cwd).empty()) {
    (void)make_private_dir(options.directory);
  } else {
    std::error_code error;
    fs::create_directories(options.directory, error);
  }
  options.stdin_pipe = true;
  options.kill_grace = std::chrono::milliseconds(1500);
  options.end_descendants = true;
  return options;
}

}  // namespace talvi::mcp
