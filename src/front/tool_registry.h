// The tools a front end runs turns with, and the processes they keep running.
#pragma once

#include "agent/registry.h"

namespace talvi {

// The built-in tools, the computer tools, then the tools of the enabled MCP servers; turns of
// command-line agents go to their runner.
ToolRegistry standard_registry();

// Ends every MCP server process and waits until each is gone: before the
// program ends, or when the settings are reset.
void shutdown_tool_processes();

// Removes, on a thread of its own, the browser profiles of conversations
// that no longer exist (once, when the web mode starts).
void start_profile_pruning();

}  // namespace talvi
