// The browser server (@playwright/mcp): recognised by its package name, it
// gets one browser and one persistent profile per conversation unless its
// arguments say how the browser runs; the profile folders, their removal and
// pruning; the arguments a Linux desktop needs; and the rewrite of the
// relative ".playwright-mcp/" paths in tool results.
//
// Pure except for the folder functions and `browser_host`, which read the
// data home, the environment and the file system. Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"

namespace talvi::mcp {

// Whether `args` name the browser server: an element "@playwright/mcp" or
// "@playwright/mcp@{version}".
bool is_browser_server(const std::vector<std::string>& args);

// A browser server whose arguments name none of the profile options
// ("--user-data-dir", "--isolated", "--extension", "--cdp-endpoint",
// "--endpoint", alone or followed by "=").
bool needs_profile_dir(const std::vector<std::string>& args);

// The connection scope of `server` in conversation `session_id`: the
// conversation for a browser server that keeps a profile per conversation
// (or runs "--isolated"), else empty (shared).
std::string browser_scope(const McpServer& server, const std::string& session_id);

// mcp/browser-profile, mcp/session-profiles/H(session) and
// mcp/session-profiles/H(session)/H(server) in the data home.
std::filesystem::path shared_profile_dir();
std::filesystem::path session_profiles_dir();
std::filesystem::path session_profile_root(const std::string& session_id);
std::filesystem::path session_profile_dir(const std::string& session_id, const std::string& server_id);

// The profile folder of `server` in `scope`, for a browser server that
// needs one: the conversation's, or the shared one outside a conversation.
std::optional<std::filesystem::path> profile_dir(const McpServer& server, const std::string& scope);
// The arguments a server starts with in `scope`: its own, then for a browser
// server that needs one, "--user-data-dir" and the profile folder. These
// decide the launch fingerprint.
std::vector<std::string> profile_args(const McpServer& server, const std::string& scope);
// Makes the profile folder and the folders above it in the data home (0700).
void make_profile_dir(const McpServer& server, const std::string& scope);

// What the machine offers a browser server that starts its own browser.
struct BrowserHost {
  bool root = false;
  bool display = false;           // DISPLAY or WAYLAND_DISPLAY is set
  bool chrome = false;            // /opt/google/chrome/chrome, the server's default
  std::optional<std::string> chromium;  // the first chromium or chromium-browser on the PATH
};
// This machine, with `path` the PATH the server is looked up on.
BrowserHost browser_host(std::string_view path);

// The options a browser server that starts its own browser needs here, each
// only when `args` do not name it already: "--executable-path" and Chromium
// (no "--browser" given and no Chrome installed), "--no-sandbox" for root,
// "--headless" without a display. They go before the profile pair, which
// stays last. Nothing for other servers, or ones that connect to a browser.
std::vector<std::string> host_args(const std::vector<std::string>& args, const BrowserHost& host);

// "\n\n提示：没有找到 Chrome 或 Chromium 浏览器，请先安装（…）" for a failed
// browser tool when this machine has neither.
std::string missing_browser_hint(const McpServer& server, const BrowserHost& host);

// The text with each relative ".playwright-mcp/" made absolute under
// `workdir` (the server's working folder): "./.playwright-mcp/" and a bare
// ".playwright-mcp/" become "{workdir}/.playwright-mcp/"; one that follows
// another "/" (a longer path, "../" included) stays.
std::string rewrite_result_paths(std::string_view text, const std::filesystem::path& workdir);

// Removes `dir` with its contents: up to 5 tries half a second apart, ending
// early once it is gone. Failures are not reported.
void remove_with_retries(const std::filesystem::path& dir);

// Removes the profile folders of conversations that no longer exist. The
// folders are read before the conversations, so that one created meanwhile
// keeps its profile. No conversations at all: nothing is removed.
void prune_session_profiles();

}  // namespace talvi::mcp
