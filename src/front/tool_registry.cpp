#include "front/tool_registry.h"

#include "tools/builtin.h"
#include "tools/mcp/pool.h"
#include "tools/mcp/tools.h"

namespace talvi {

ToolRegistry standard_registry() {
  ToolRegistry registry;
  registry.add(builtin_family());
  registry.add(mcp::mcp_family());
  return registry;
}

void shutdown_tool_processes() { mcp::mcp_pool().shutdown_all(); }

}  // namespace talvi
