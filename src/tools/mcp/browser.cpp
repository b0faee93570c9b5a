#include "tools/mcp/browser.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "store/data_home.h"
#include "store/sessions.h"
#include "tools/mcp/launch.h"

namespace talvi::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutputFolder = ".playwright-mcp/";

// Whether `arg` names `option`: the option itself, or "{option}=…".
bool names_option(std::string_view arg, std::string_view option) {
  return arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
}

bool any_names(const std::vector<std::string>& args, std::string_view option) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) { return names_option(arg, option); });
}

// A browser server that starts a browser of its own (not one that connects
// to the user's browser or to a running one).
bool starts_own_browser(const std::vector<std::string>& args) {
  return is_browser_server(args) && !any_names(args, "--extension") && !any_names(args, "--cdp-endpoint") &&
         !any_names(args, "--endpoint");
}

}  // namespace

bool is_browser_server(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg == "@playwright/mcp" || arg.starts_with("@playwright/mcp@");
  });
}

bool needs_profile_dir(const std::vector<std::string>& args) {
  if (!is_browser_server(args)) return false;
  for (std::string_view option : {"--user-data-dir", "--isolated", "--extension", "--cdp-endpoint", "--endpoint"})
    if (any_names(args, option)) return false;
  return true;
}

std::string browser_scope(const McpServer& server, const std::string& session_id) {
  if (session_id.empty() || !is_browser_server(server.args)) return {};
  bool isolated = std::find(server.args.begin(), server.args.end(), "--isolated") != server.args.end();
  return needs_profile_dir(server.args) || isolated ? session_id : std::string();
}

fs::path shared_profile_dir() { return data_home() / "mcp" / "browser-profile"; }
fs::path session_profiles_dir() { return data_home() / "mcp" / "session-profiles"; }
fs::path session_profile_root(const std::string& session_id) { return session_profiles_dir() / blake3_hex(session_id); }
fs::path session_profile_dir(const std::string& session_id, const std::string& server_id) {
  return session_profile_root(session_id) / blake3_hex(server_id);
}

std::optional<fs::path> profile_dir(const McpServer& server, const std::string& scope) {
  if (!needs_profile_dir(server.args)) return std::nullopt;
  return scope.empty() ? shared_profile_dir() : session_profile_dir(scope, server.id);
}

std::vector<std::string> profile_args(const McpServer& server, const std::string& scope) {
  std::vector<std::string> args = server.args;
  if (auto dir = profile_dir(server, scope)) {
    args.push_back("--user-data-dir");
    args.push_back(dir->string());
  }
  return args;
}

void make_profile_dir(const McpServer& server, const std::string& scope) {
  auto dir = profile_dir(server, scope);
  if (!dir) return;
  // Every folder on the way is private: the profile holds logins.
  std::vector<fs::path> folders = {data_home() / "mcp", *dir};
  if (!scope.empty()) folders = {data_home() / "mcp", session_profiles_dir(), dir->parent_path(), *dir};
  for (const fs::path& folder : folders) (void)make_private_dir(folder);
}

BrowserHost browser_host(std::string_view path) {
  BrowserHost host;
  host.root = ::geteuid() == 0;
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  host.display = set("DISPLAY") || set("WAYLAND_DISPLAY");
  host.chrome = ::access("/opt/google/chrome/chrome", X_OK) == 0;
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (auto found = find_command(name, path)) {
      host.chromium = found->string();
      break;
    }
  }
  return host;
}

std::vector<std::string> host_args(const std::vector<std::string>& args, const BrowserHost& host) {
  std::vector<std::string> added;
  if (!starts_own_browser(args)) return added;
  if (!any_names(args, "--executable-path") && !any_names(args, "--browser") && !host.chrome && host.chromium) {
    added.push_back("--executable-path");
    added.push_back(*host.chromium);
  }
  if (host.root && !any_names(args, "--no-sandbox")) added.push_back("--no-sandbox");
  if (!host.display && !any_names(args, "--headless")) added.push_back("--headless");
  return added;
}

std::string missing_browser_hint(const McpServer& server, const BrowserHost& host) {
  if (!starts_own_browser(server.args) || any_names(server.args, "--executable-path") ||
      any_names(server.args, "--browser") || host.chrome || host.chromium)
    return {};
  return "\n\n提示：没有找到 Chrome 或 Chromium 浏览器，请先安装（Debian/Ubuntu：sudo apt install chromium）";
}

std::string rewrite_result_paths(std::string_view text, const fs::path& workdir) {
  const std::string absolute = (workdir / std::string(kOutputFolder)).string();
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(kOutputFolder); at != std::string_view::npos; at = text.find(kOutputFolder, at + 1)) {
    std::string_view before = text.substr(0, at);
    if (before.ends_with("./") && !before.ends_with("../")) {
      out.append(text.substr(copied, at - 2 - copied));
    } else if (before.ends_with("/")) {
      continue;  // part of a longer path, "../" included
    } else {
      out.append(text.substr(copied, at - copied));
    }
    out += absolute;
    copied = at + kOutputFolder.size();
  }
  out.append(text.substr(copied));
  return out;
}

void remove_with_retries(const fs::path& dir) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code error;
    if (!fs::exists(dir, error) && !error) return;
    fs::remove_all(dir, error);
    if (!error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void prune_session_profiles() {
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::directory_iterator it(session_profiles_dir(), error), end; !error && it != end; it.increment(error))
    folders.push_back(it->path());
  if (folders.empty()) return;
  std::vector<SessionSummary> sessions = list_sessions();
  if (sessions.empty()) return;
  std::set<std::string> kept;
  for (const SessionSummary& session : sessions) kept.insert(blake3_hex(session.id));
  for (const fs::path& folder : folders)
    if (!kept.contains(lossy_utf8(folder.filename().native()))) remove_with_retries(folder);
}

}  // namespace talvi::mcp
