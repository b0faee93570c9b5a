// Starting an MCP server's process: the PATH it is looked up on, the texts
// for a command that is not there, its environment and working directory.
//
// The pure pieces (augmented_path, find_command, not_found_text) take their
// inputs as arguments so that tests can give them any file system; the rest
// reads the environment. Safe on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.h"
#include "base/result.h"
#include "store/config.h"

namespace talvi::mcp {

// The folders a command is looked up in: the inherited PATH in order, then
// the login shell's entries, then those of the usual install folders that
// exist ("/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", then under
// `home` ".local/bin", ".cargo/bin", ".bun/bin", ".volta/bin", ".deno/bin" and
// the "bin" of the newest Node version under ".nvm/versions/node"), each
// once. Joined with ":".
std::string augmented_path(std::string_view inherited, const std::vector<std::string>& login_shell_entries,
                           const std::filesystem::path& home);

// Whether version folder name `a` ("v9.11.2") is older than `b` ("v20.1.0"):
// numbers compare as numbers, anything else as text.
bool version_less(std::string_view a, std::string_view b);

// The program a command names: a bare name is looked up in each non-empty
// entry of `path` (only an executable regular file counts); anything else is
// a path that must exist. Nothing when it is not found.
std::optional<std::filesystem::path> find_command(const std::string& command, std::string_view path);

// "找不到命令「{command}」…", chosen by the command's file name (Node.js, uv,
// Python or any other program). A bare name gets the folders searched after
// it: "\n\n已查找的目录：{path}".
std::string not_found_text(const std::string& command, std::string_view path);

// The PATH entries a login shell of the user sets up ($SHELL -lc, at most 3
// seconds, input from /dev/null); empty when SHELL is unset or not absolute
// or the shell fails. Asked once per process; later calls answer the first
// result.
const std::vector<std::string>& login_shell_path();
// The same, asked afresh of the shell `shell` (for tests).
std::vector<std::string> ask_login_shell_path(const std::string& shell, std::chrono::milliseconds limit);

// The PATH a server is looked up on now (augmented_path of ours).
std::string current_augmented_path();

// The folder a server runs in: its cwd when not blank, else the data home's
// "mcp" folder.
std::filesystem::path server_workdir(const McpServer& server);

// The child to start for `server` with `args` (the server's own, or as
// changed for the browser server), under the proxy settings `proxy`: its
// program found on the augmented PATH, a browser server's options for this
// machine, its environment and working directory, standard input a pipe, a
// group of its own ended with 1.5 seconds of grace. Fails with the not-found text of the command, or with
// "没有填写启动命令".
Result<ChildOptions> launch_options(const McpServer& server, const std::vector<std::string>& args,
                                    const Proxy& proxy);

}  // namespace talvi::mcp
