// Command-line coding agents (Claude Code, Codex, Gemini CLI, Antigravity) as
// model profiles of kind "cli": which program a profile names, how it is
// reached (the login shell of this machine, or of another one over ssh), the
// failure texts, the supervised run of one turn, and the short commands the
// settings page needs: the version check and the model list.
//
// Safe to call from any thread: every call owns its child process.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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

// The agent's command line for a run as shell text, each word quoted: the
// program, then the agent's words for the permission, model, allowed-tool
// rules and resumed session. Claude Code, Codex and Gemini read the prompt on
// standard input; Antigravity's last word takes it from the prompt file "$f"
// at run time, so the prompt never appears in the text.
std::string agent_command_text(const Profile& profile, const std::optional<std::string>& resume,
                               const std::vector<std::string>& rules);

// The script a login shell runs for one turn: the optional change of
// directory, the prompt decoded from Base64 into a private temporary file
// (removed at every end, signals included), the agent started with that
// file as its input, and a watcher that ends the agent with TERM as soon as
// the script's own standard input closes.
std::string run_script(const Profile& profile, const std::string& prompt, const std::optional<std::string>& resume,
                       const std::vector<std::string>& rules);

// The argument vector that runs `script` for this profile: "$SHELL -lc script"
// here, or ssh with its fixed options, the host's words and
// exec "$SHELL" -lc 'script' over there.
Result<std::vector<std::string>> agent_command_line(const Profile& profile, const std::string& script);

// The text of a failed agent command, from its standard error and exit.
std::string agent_failure_text(const Profile& profile, std::string_view error_output, bool exited, int code);

// Runs the agent's program with "--version" (40 s limit) and answers the
// first line it printed; "程序没有输出版本信息" when there is none.
Result<std::string> agent_version(const Profile& profile);

// What one run is asked to do.
struct AgentRequest {
  std::string prompt;
  std::optional<std::string> resume;  // the agent's session id to continue
  std::vector<std::string> rules;     // tool rules the user approved
  // Where a run on this computer starts (the script changes to the profile's
  // working directory from there, when it names one).
  std::filesystem::path local_dir;
};

// How the agent's process ended.
struct AgentExit {
  bool exited = false;  // false: ended by a signal, or killed by us
  int code = 0;
  // Its standard error: the beginning and the end of it, runs being unbounded.
  std::string error_output;
  bool stopped = false;  // the stop flag ended it
};

// Runs the agent once and hands each standard-output line (without its line
// break) to `on_line` on the calling thread as it arrives. A set stop flag,
// or the end of the output, closes the agent's standard input (its watcher
// then ends it); whatever is still running 3 s later is killed. After the
// agent has ended, output that a left-behind child holds open is read only
// for a short grace. The error is the text for a process that could not be
// started at all.
Result<AgentExit> run_agent(const Profile& profile, const AgentRequest& request,
                            const std::function<void(std::string_view line)>& on_line,
                            const std::atomic<bool>* stop);

struct CliModel {
  std::string id;
  std::string name;

  bool operator==(const CliModel&) const = default;
};

// The models the agent offers: a fixed list for Claude Code, "agy models"
// for Antigravity, "codex debug models" for Codex; Gemini cannot list them.
Result<std::vector<CliModel>> list_cli_models(const Profile& profile);

}  // namespace talvi
