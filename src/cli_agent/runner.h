// Command-line coding agents (Claude Code, Codex, Gemini CLI, Antigravity) as
// model profiles of kind "cli": which program a profile names, how it is
// reached (the login shell of this machine, or of another one over ssh), the
// failure texts, and the short commands the settings page needs: the version
// check and the model list. Conversations carried by an agent are not driven
// from here yet.
//
// Safe to call from any thread: every call owns its child process.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/config.h"

namespace talvi {

// "Claude Code", "Codex", "Gemini", "Antigravity", else "命令行智能体".
std::string agent_label(const Profile& profile);
// The command trimmed, or the agent's default program name.
std::string program_name(const Profile& profile);

// Wrapped in single quotes, each "'" inside written as '\''.
std::string shell_quote(std::string_view word);

// The script a login shell runs for a short command: an optional change of
// directory that reports a missing one as a "talvi_error" line, then
// "exec {words} </dev/null".
std::string short_command_script(const Profile& profile, const std::vector<std::string>& words);

// The argument vector that runs `script` for this profile: "$SHELL -lc script"
// here, or ssh with its fixed options, the host's words and
// exec "$SHELL" -lc 'script' over there.
Result<std::vector<std::string>> agent_command_line(const Profile& profile, const std::string& script);

// The text of a failed agent command, from its standard error and exit.
std::string agent_failure_text(const Profile& profile, std::string_view error_output, bool exited, int code);

// Runs the agent's program with "--version" (40 s limit) and answers the
// first line it printed; "程序没有输出版本信息" when there is none.
Result<std::string> agent_version(const Profile& profile);

struct CliModel {
  std::string id;
  std::string name;

  bool operator==(const CliModel&) const = default;
};

// The models the agent offers: a fixed list for Claude Code, "agy models"
// for Antigravity, "codex debug models" for Codex; Gemini cannot list them.
Result<std::vector<CliModel>> list_cli_models(const Profile& profile);

}  // namespace talvi
