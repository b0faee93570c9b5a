// The tools a run offers and how calls reach them. Tool families (built-in
// tools, computer tools, MCP tools) plug in here; the loop knows them only by
// name, definition and dispatch.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/result.h"

namespace talvi {

struct ToolFamily {
  // Adds this family's definitions for a run (its configuration,
  // conversation and proxy settings are in the context).
  std::function<void(const RunContext&, std::vector<ToolDefinition>&)> list;
  // Whether a tool name belongs to this family.
  std::function<bool(std::string_view name)> owns;
  // Runs one call on the run's thread.
  std::function<ToolOutcome(RunContext&, const std::string& name, const Json& arguments)> dispatch;
  // Optional: tidies up after a run of the loop has ended (on the run's
  // thread, before the session is saved), e.g. puts back the application a
  // computer tool brought to the front.
  std::function<void(RunContext&)> finish;
};

// Carries out a turn of a conversation whose profile is a command-line agent,
// in place of the loop: the user's message (`text`, with `images` telling
// whether pictures were attached) is already the session's last message. It
// emits the run's events through the context, takes the messages queued
// meanwhile from `inject`, and updates the session.
using CliTurn = std::function<Status(Json& session, const Profile& profile, const std::string& text, bool images,
                                     RunContext& context, const InjectSource& inject)>;

// Families in the order their tools are listed, and the runner of
// command-line agents. Built by the front end (or a test) before a run and
// only read during it.
class ToolRegistry {
 public:
  void add(ToolFamily family) { families_.push_back(std::move(family)); }
  void set_cli_turn(CliTurn turn) { cli_turn_ = std::move(turn); }
  // Empty when this registry carries no command-line agents.
  const CliTurn& cli_turn() const { return cli_turn_; }

  // Every family's tools, less those the settings switch off; empty when
  // tools are off altogether.
  Json build_tool_list(const RunContext& context) const;
  // The same outside a conversation.
  Json build_tool_list(const Config& config) const;

  // Routes a call to the family that owns the name.
  ToolOutcome dispatch(RunContext& context, const std::string& name, const Json& arguments) const;

  // Every family's `finish`, in order, once a run of the loop has ended.
  void finish_run(RunContext& context) const;

 private:
  std::vector<ToolFamily> families_;
  CliTurn cli_turn_;
};

// The name of a tool definition.
std::string tool_name(const ToolDefinition& definition);

}  // namespace talvi
