// The tools of the configured MCP servers as agent tools: their names and
// definitions for the model, calls behind the approval policy, results as
// text; and the import of server definitions pasted from other programs.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/registry.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"
#include "store/config.h"
#include "tools/mcp/connection.h"
#include "tools/mcp/pool.h"

namespace talvi::mcp {

// One tool offered to the model.
struct McpToolBinding {
  std::string name;       // "mcp__{label}__{tool}", at most 64 characters of [A-Za-z0-9_-]
  McpServer server;
  std::string tool_name;  // as the server listed it
  Json tool;              // the tool object as listed
};

// Names every tool of `servers` (each with its tool list, in configuration
// order): the same input always gives the same names.
std::vector<McpToolBinding> name_bindings(const std::vector<std::pair<McpServer, Json>>& servers);

// {"type": "function", "function": {"name", "description": "[MCP · {server}] …", "parameters"}}.
ToolDefinition tool_definition(const McpToolBinding& binding);

// A tools/call result as text: content pieces on their own lines, else the
// structured content, else "（工具没有返回内容）"; cut at 100,000 characters.
std::string result_text(const Json& result);

// tools/call without naming or approval: the structured content when there is
// some, else the text; a result marked as an error fails with its refusal or
// text.
Result<Json> structured_call(McpConnection& connection, const std::string& tool, const Json& arguments,
                             long timeout_seconds, const std::atomic<bool>* stop);

// The start context of a run: its conversation and proxy settings.
StartContext start_context(const RunContext& context);

// The tool definitions of every enabled server for a run, starting those not
// running (in parallel); servers that fail to start are left out.
std::vector<ToolDefinition> turn_definitions(const RunContext& context);

// One call of a tool named "mcp__…".
ToolOutcome call_tool(RunContext& context, const std::string& name, const Json& arguments);

// The family for a ToolRegistry.
ToolFamily mcp_family();

// Servers from JSON text pasted from another program ({"mcpServers": {…}},
// {"servers": {…}} or one server object), with fresh ids, not saved.
Result<std::vector<McpServer>> import_servers(std::string_view text);

}  // namespace talvi::mcp
