#include "agent/registry.h"

#include <algorithm>

namespace talvi {

std::string tool_name(const ToolDefinition& definition) {
  auto function = definition.find("function");
  if (function == definition.end() || !function->is_object()) return {};
  auto name = function->find("name");
  return name != function->end() && name->is_string() ? name->get<std::string>() : std::string();
}

Json ToolRegistry::build_tool_list(const Config& config) const {
  RunContext context;
  context.config = &config;
  return build_tool_list(context);
}

Json ToolRegistry::build_tool_list(const RunContext& context) const {
  Json tools = Json::array();
  if (!context.config || !context.config->agent.tools_enabled) return tools;
  const auto& disabled = context.config->agent.disabled_tools;
  for (const auto& family : families_) {
    std::vector<ToolDefinition> definitions;
    if (family.list) family.list(context, definitions);
    for (auto& definition : definitions) {
      std::string name = tool_name(definition);
      if (std::find(disabled.begin(), disabled.end(), name) != disabled.end()) continue;
      tools.push_back(std::move(definition));
    }
  }
  return tools;
}

ToolOutcome ToolRegistry::dispatch(RunContext& context, const std::string& name, const Json& arguments) const {
  for (const auto& family : families_)
    if (family.owns && family.owns(name) && family.dispatch) return family.dispatch(context, name, arguments);
  return ToolOutcome::failed("工具 " + name + " 不可用（未启用或不存在）。");
}

void ToolRegistry::finish_run(RunContext& context) const {
  for (const auto& family : families_)
    if (family.finish) family.finish(context);
}

}  // namespace talvi
