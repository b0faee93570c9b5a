// What one model request of an agent step is made of besides the model's
// settings: the system prompt, and the conversation fitted into the model's
// context. Both are rebuilt at every step from the stored conversation, the
// configuration, the memory file and the installed skills; the stored
// conversation is never changed here. Everything here may be called from
// any thread; the run's thread is the only caller today.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>

#include "agent/types.h"
#include "base/json.h"
#include "store/config.h"

namespace talvi {

// The character budget of a request (system prompt excluded): the profile's
// context_window (thousands of tokens) × 600, at least 4000; 100,000 when the
// window is not set.
std::size_t context_budget(const Profile& profile);

// The system prompt: identity, model, time / system / working directory,
// working method, tool principles (tools on), computer use (tools and
// computer use on, helper present), browser hints (an "mcp__…browser_…" tool
// in `tools`), the user's own instructions, the memory file's last 8000
// characters, the installed skills (when `tools` offers use_skill), and in
// `tool_mode` "prompt" the text protocol for tool calls with `tools` as
// compact JSON. `tools` is the run's ToolDefinition array; `tool_mode` is the
// effective mode: "off", "native", "auto" or "prompt".
std::string build_system_prompt(const Config& config, const Profile& profile, const std::filesystem::path& workdir,
                                const Json& tools, const std::string& tool_mode);
// The same at the given local time (tests pass a fixed one).
std::string build_system_prompt(const Config& config, const Profile& profile, const std::filesystem::path& workdir,
                                const Json& tools, const std::string& tool_mode, const std::tm& local_time);

// The text-protocol section of the system prompt in mode "prompt": how to
// write "<tool_call>" blocks, with `tools` as compact JSON.
std::string tool_call_format(const Json& tools);

// The request messages after the system message, from `conversation` (the
// stored ChatMessage array, read only):
//  - with two or more user messages, tool outputs older than the previous
//    turn are folded to 600 characters when over 2000, whole turns are kept
//    newest first while they fit `budget` (the newest always), and when the
//    newest turns alone are too big older tool outputs are folded and then
//    the last one is cut, never below 600 characters;
//  - "attachment:" images become data URLs for the three newest user messages
//    carrying them when the profile has vision, text placeholders otherwise;
//    user messages left with text parts only get one text content;
//  - in `tool_mode` "prompt", tool calls and tool results become
//    <tool_call> / <tool_response> text.
// Characters are Unicode scalar values.
Json prepare_messages(const Json& conversation, const Profile& profile, const std::string& tool_mode,
                      std::size_t budget);

}  // namespace talvi
