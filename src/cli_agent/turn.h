// One user turn carried out by a command-line agent: the prompt (the user's
// text, with an excerpt of the earlier conversation when the agent cannot
// resume its own session), the agent's runs, their items turned into the
// run's events and conversation messages, and the recoveries: a session the
// agent no longer knows, a model it does not know, and operations it refused
// because it could not ask the user (put before the user here, then resumed).
//
// The session record keeps, per profile id, the agent's session id
// ("cli_sessions") and the tool rules the user approved ("cli_allow").
//
// Runs on the conversation's run thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/registry.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"
#include "cli_agent/stream.h"
#include "llm/events.h"
#include "store/config.h"

namespace talvi {

// The refused operations, errors and session id of one run, and what it added
// to the conversation.
struct CliRunResult {
  std::optional<std::string> error;  // none: the run succeeded
  std::string session;               // the session id the agent reported, if any
  Json denials = Json::array();      // [{"tool_name", "tool_input"}]
  bool stopped = false;
};

// Turns the items of one run into events and messages, in the order they
// arrive: answer text grows the current assistant message, each started tool
// closes it with a call, each finished tool adds its result.
class RunRecorder {
 public:
  RunRecorder(Json& messages, EventSink& sink);

  void apply(StreamItem item);
  // Ends the run: pending calls finish as failed, the answer is stored.
  // `stopped`: the user stopped it (the answer is marked so).
  void finish(bool stopped);

  const std::string& session() const { return session_; }
  const Json& denials() const { return denials_; }
  const std::optional<std::string>& error() const { return error_; }
  bool finished() const { return finished_; }

 private:
  struct Pending {
    std::string id;
    std::chrono::steady_clock::time_point started;
  };
  void end_tool(const std::string& id, std::string output, bool ok);

  Json& messages_;
  EventSink& sink_;
  std::string answer_;
  std::vector<Pending> pending_;
  std::string session_;
  Json denials_ = Json::array();
  std::optional<std::string> error_;
  bool finished_ = false;
};

// The prompt for an agent that starts afresh: the excerpt of the messages
// before the newest one (the user's new message), then `text`.
std::string transcript_prompt(const Json& messages, const std::string& text);

// Whether a run's error says the agent does not know the model.
bool is_model_error(const std::string& error);

// The turn, as the loop's registry carries it. Messages the user queued
// meanwhile (`inject`, may be empty) are handed to the agent after it has
// finished, each batch as a further run of its session.
Status run_cli_turn(Json& session, const Profile& profile, const std::string& text, bool images, RunContext& context,
                    const InjectSource& inject);

// run_cli_turn for ToolRegistry::set_cli_turn.
CliTurn cli_agent_turn();

}  // namespace talvi
