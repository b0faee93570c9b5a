#include "front/tool_registry.h"

#include <thread>

#include "cli_agent/turn.h"
#include "tools/builtin.h"
#include "tools/computer/tools.h"
#include "tools/mcp/browser.h"
#include "tools/mcp/pool.h"
#include "tools/mcp/tools.h"

namespace talvi {

ToolRegistry standard_registry() {
  ToolRegistry registry;
  registry.add(builtin_family());
  registry.add(computer::computer_family());
  registry.add(mcp::mcp_family());
  registry.set_cli_turn(cli_agent_turn());
  return registry;
}

void shutdown_tool_processes() { mcp::mcp_pool().shutdown_all(); }

void start_profile_pruning() { std::thread(mcp::prune_session_profiles).detach(); }

}  // namespace talvi
