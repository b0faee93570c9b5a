// The records that the agent loop, the approval policy and the tool families
// share: tool outcomes, approvals, injected messages and the run context.
//
// Conversation messages (ChatMessage) and tool definitions (ToolDefinition)
// are JSON objects in the OpenAI chat format:
//   {"role": "user", "content": "…" | [{"type": "text", "text": "…"},
//                                      {"type": "image_url", "image_url": {"url": "attachment:{name}"}}]}
//   {"role": "assistant", "content": "…", "tool_calls": [{"id", "type": "function",
//                                                         "function": {"name", "arguments": "<json text>"}}]}
//   {"role": "tool", "tool_call_id": "…", "content": "…", "status": "ok" | "failed" | "rejected"}
//   {"type": "function", "function": {"name", "description", "parameters": {…json schema…}}}
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/config.h"
#include "llm/events.h"

namespace talvi {

using ChatMessage = Json;
using ToolDefinition = Json;

enum class ToolStatus { kOk = 0, kFailed = 1, kRejected = 2 };

// "ok", "failed" or "rejected".
inline const char* status_word(ToolStatus status) {
  switch (status) {
    case ToolStatus::kOk: return "ok";
    case ToolStatus::kFailed: return "failed";
    case ToolStatus::kRejected: return "rejected";
  }
  return "failed";
}

// An image a tool produced for the model to look at (base64 data).
struct ToolImage {
  std::string media_type;
  std::string data;
};

struct ToolOutcome {
  std::string text;
  ToolStatus status = ToolStatus::kOk;

  static ToolOutcome ok(std::string text) { return {std::move(text), ToolStatus::kOk}; }
  static ToolOutcome failed(std::string text) { return {std::move(text), ToolStatus::kFailed}; }
  static ToolOutcome rejected(std::string text) { return {std::move(text), ToolStatus::kRejected}; }
};

// What the front end shows when an action needs the user's decision.
struct ApprovalRequest {
  std::string id;
  std::string kind;  // "shell", "write", "mcp:{server}", "computer:{app}", "cli"
  std::string title;
  std::string detail;
};

struct ApprovalDecision {
  bool ok = false;
  bool always = false;   // allow this kind for the rest of the session
  bool persist = false;  // allow this kind for good ("computer:" and "mcp:" kinds only)
  std::string reason;
};

// Supplied by the front end: shows the request, blocks the run's thread until
// the user answers, returns the decision.
using ApprovalCallback =
    std::function<ApprovalDecision(const std::string& kind, const std::string& title, const std::string& detail)>;

// A message the user queued while the run was busy.
struct InjectedMessage {
  std::string id;
  std::string text;
};

// Supplied by the front end: with at_end false the messages marked "now",
// with at_end true every waiting message; each taken off the queue.
using InjectSource = std::function<std::vector<InjectedMessage>(bool at_end)>;

// The application a computer tool brought to the front during a run, and the
// one that was frontmost before it, so that the run can put that one back.
struct RaisedApp {
  std::string raised_id;  // process id of the raised application, as text
  std::string from_id;    // process id of the application that lost the front
  std::string from_name;
};

// One run's state, lent to every tool. Used on the run's thread only.
struct RunContext {
  const Config* config = nullptr;        // read-only for the run (the conversation's effective settings)
  std::string session_id;                // the conversation; empty outside one
  // The stored proxy settings, for what every conversation shares (MCP
  // servers); null: those of `config`.
  const Proxy* shared_proxy = nullptr;
  std::filesystem::path workdir;         // resolved before the run starts
  EventSink* sink = nullptr;
  const std::atomic<bool>* stop = nullptr;
  ApprovalCallback approve;
  std::vector<std::string> session_allow;  // approval kinds allowed in this conversation
  std::chrono::milliseconds approval_wait{0};
  std::string call_id;                    // the tool call being executed
  std::vector<ToolImage> images;          // produced by tools in the current step
  bool computer_confirm = true;           // ask before computer actions in this conversation
  bool vision = false;                    // the model takes images (the profile's vision setting)
  std::optional<RaisedApp> raised_app;    // the application a computer tool brought forward
  bool rejected = false;                  // the user refused something during the run

  bool stopped() const { return stop && stop->load(); }
};

}  // namespace talvi
