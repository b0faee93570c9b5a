// The computer tool family: the ten computer_* tools offered to the model,
// each call turned into runs of talvi-computer (helper.h), with the approval
// before anything that acts on an application, the observation memory
// (observe.h), the action preview and the look after each action; the
// restore step after a run; and the helper runs behind the HTTP routes of
// computer use.
//
// Tool calls run on the agent run's thread; the HTTP helpers on the calling
// connection's thread. Nothing here holds a lock while a helper runs.
#pragma once

#include <string>

#include "agent/registry.h"
#include "base/json.h"
#include "base/result.h"

namespace talvi::computer {

// The family for a run's registry: its tools are listed when computer use is
// on in the settings and the helper is there.
ToolFamily computer_family();

// One call of a computer_* tool.
ToolOutcome call_computer_tool(const std::string& name, const Json& arguments, RunContext& context);

// After a run: when a tool brought an application to the front and that one
// is still frontmost, puts the application that was frontmost before back,
// and says so in a "notice". Consumes context.raised_app.
void restore_raised_app(RunContext& context);

// GET /api/computer/status: {"available", "accessibility", "screen",
// "cua_installed"}, with "error" when the helper failed.
Json computer_status();

// POST /api/computer/request: asks the system for the permissions; the
// helper's {"accessibility", "screen"}, or its failure.
Result<Json> request_permissions();

// POST /api/computer/preview: where an action on `app` would land (the
// helper's `locate` answer), or its failure.
Result<Json> preview_app(const std::string& app);

}  // namespace talvi::computer
