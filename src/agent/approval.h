// The approval policy: whether an action a tool is about to take runs at once
// or is put before the user first, and the read-only classification of shell
// commands that run_shell passes to it as its harmless hint.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/result.h"

namespace talvi {

// Decides, in this order: a "computer:" kind with the conversation's
// computer-confirmation switch off runs; confirm_mode "never" runs; a kind in
// the session allow list runs; mode "smart" with `harmless` runs; a
// "computer:" or "mcp:" kind listed in always_allow runs. Anything else is
// put to the user through context.approve, and the time spent waiting is
// added to context.approval_wait.
//
// An "always" or "persist" answer adds the kind to the session allow list; a
// "persist" answer for a "computer:" or "mcp:" kind also adds it to
// always_allow in config.json (a failed save is reported as a "notice" and
// the kind stays allowed for this conversation). A refusal sets
// context.rejected and returns "用户拒绝了此操作{，理由：…}。请根据用户意见调整方案，不要原样重复同一个请求。",
// the text the tool hands back with status "rejected". Without an approval
// callback there is nobody to ask, and the action is refused.
//
// Called on the run's thread; blocks it while the user decides.
Status ask_approval(RunContext& context, const std::string& kind, const std::string& title, const std::string& detail,
                    bool harmless);

// Whether `command`, run by sh in `workdir`, only looks at things: no file
// written, no setting changed, no other program started, nothing read outside
// the working directory or from protected places, and no walk through the
// whole home directory. Errs toward false: a false answer only means the user
// is asked. Reads the file system (to resolve paths) but changes nothing.
bool is_read_only_command(std::string_view command, const std::filesystem::path& workdir);

// Splits `text` into words as sh does, without any expansion: blanks separate
// words; a backslash keeps the next character (a backslash before a line end
// joins the lines; one at the very end stays); single quotes keep everything up
// to the next single quote; double quotes keep everything except that a
// backslash before $ ` " \ or a line end escapes it; "" and '' give an empty
// word; a "#" that begins a word starts a comment up to the line end. An
// unterminated quote is an error.
Result<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace talvi
