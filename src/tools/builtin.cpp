#include "tools/builtin.h"

#include <memory>

namespace talvi {

std::vector<BuiltinTool> builtin_tools() {
  std::vector<BuiltinTool> tools;
  for (auto make : {make_run_shell, make_read_file, make_write_file, make_edit_file, make_list_dir, make_search_files,
                    make_web_search, make_web_fetch, make_memory, make_use_skill, make_save_skill})
    tools.push_back(make());
  return tools;
}

ToolFamily builtin_family() {
  auto tools = std::make_shared<const std::vector<BuiltinTool>>(builtin_tools());
  ToolFamily family;
  family.list = [tools](const RunContext&, std::vector<ToolDefinition>& out) {
    for (const auto& tool : *tools) out.push_back(tool.definition);
  };
  family.owns = [tools](std::string_view name) {
    for (const auto& tool : *tools)
      if (tool.name == name) return true;
    return false;
  };
  family.dispatch = [tools](RunContext& context, const std::string& name, const Json& arguments) {
    for (const auto& tool : *tools)
      if (tool.name == name) return tool.run(context, arguments);
    return ToolOutcome::failed("工具 " + name + " 不可用（未启用或不存在）。");
  };
  return family;
}

}  // namespace talvi
