// The tools a front end runs turns with, and the processes they keep running.
#pragma once

#include "agent/registry.h"

namespace talvi {

// The built-in tools, then the tools of the enabled MCP servers.
ToolRegistry standard_registry();

// Ends every MCP server process and waits until each is gone: before the
// program ends, or when the settings are reset.
void shutdown_tool_processes();

}  // namespace talvi
