// One user turn: the user's message is appended, then the model is asked step
// by step, each step's tool calls run behind the approval policy, until the
// model answers without a tool call, the step limit is reached, the user
// stops the run or an error ends it. Everything the user sees flows through
// the event sink.
//
// Runs on one thread from start to end (the chat request's connection thread,
// or the terminal's main thread). The only state shared between runs is the
// tool-mode memory, under its own lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"
#include "store/config.h"

namespace talvi {

// What the user sent: text and the stored file names of attached images.
struct TurnInput {
  std::string text;
  std::vector<std::string> images;
};

// What a front end lends a run.
struct TurnHooks {
  EventSink* sink = nullptr;
  const std::atomic<bool>* stop = nullptr;
  ApprovalCallback approve;
  InjectSource inject;  // may be empty: never any queued messages
  // The stored proxy settings, for what every conversation shares (MCP
  // servers); null: the run's own.
  const Proxy* shared_proxy = nullptr;
};

// The profile a conversation runs with: its own "profile_id" (which must exist
// and still be tested), else the active profile, else the first.
Result<Profile> resolve_profile(const Json& session, const Config& config);

// Runs one turn on `session` (its "messages" and "auto_allow" are updated);
// the caller saves the session afterwards. An error text means the run failed;
// the step limit and a stop are successful ends.
Status run_turn(Json& session, const Config& config, const std::filesystem::path& workdir, const TurnInput& input,
                const TurnHooks& hooks, const ToolRegistry& tools);

// Tool arguments as the model wrote them: code fences, raw control characters
// inside strings and a JSON string holding the object are all accepted.
Result<Json> read_tool_arguments(std::string_view text);

// Tool calls written in the text protocol: each "<tool_call>…</tool_call>"
// block (the last one may lack its closing tag) that names a tool. `rest` gets
// the text without the blocks, trimmed, when at least one call was found.
std::vector<Json> parse_text_tool_calls(const std::string& text, std::string& rest);

// Models that refused native tool calls in this process: "{id}|{base_url}|{model}".
bool tool_mode_memory_has(const std::string& key);
void tool_mode_memory_add(const std::string& key);

}  // namespace talvi
