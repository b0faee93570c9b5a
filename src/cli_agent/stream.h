// The JSON-lines output of the command-line agents, read one line at a time
// into a few normalised items, whatever agent wrote it:
//
//   Codex        {"type":"thread.started","thread_id":…}
//                {"type":"item.started"|"item.completed","item":{"id","type":"command_execution"|…}}
//                {"type":"turn.completed"} / {"type":"turn.failed","error":{"message"}}
//   Gemini CLI   {"type":"init"|"message"|"tool_use"|"tool_result"|"error"|"result",…}
//   Antigravity  {"type":"init"|"step_update"|"result",…}
//   Claude Code  {"type":"system","subtype":"init"} {"type":"stream_event","event":{…}}
//                {"type":"assistant"|"user","message":{"content":[…]}} {"type":"result",…}
//   any          {"type":"talvi_error","message":…}   (written by our own run script)
//
// Lines that are not JSON objects, and kinds not listed, give nothing.
//
// One parser per run of an agent (it remembers what the run has shown);
// used by one thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talvi {

struct StreamItem {
  enum class Kind {
    kSession,       // text: the agent's session id
    kText,          // text: a piece of the answer
    kReasoning,     // text: a piece of reasoning
    kToolStarted,   // id, name, arguments
    kToolFinished,  // id, text (the output), ok
    kNotice,        // text
    kDenials,       // arguments: [{"tool_name", "tool_input"}]
    kError,         // text
    kFinished,      // the agent reported its turn as finished
  };
  Kind kind = Kind::kNotice;
  std::string text;
  std::string id;
  std::string name;
  Json arguments;
  bool ok = true;

  bool operator==(const StreamItem&) const = default;
};

class StreamParser {
 public:
  // `agent`: the profile's "cli" value; anything unknown reads Claude Code's
  // format.
  explicit StreamParser(std::string agent);

  // Appends the items of one output line (without its line break).
  void parse(std::string_view line, std::vector<StreamItem>& items);

 private:
  void parse_codex(const Json& line, std::vector<StreamItem>& items);
  void parse_gemini(const Json& line, std::vector<StreamItem>& items);
  void parse_agy(const Json& line, std::vector<StreamItem>& items);
  void parse_claude(const Json& line, std::vector<StreamItem>& items);

  std::string agent_;
  std::set<std::string> started_;  // tool ids already reported as started
  bool shown_text_ = false;        // Codex: an answer text was already given
};

}  // namespace talvi
