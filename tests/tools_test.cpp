// The built-in tools as a run sees them: names in order, switches honoured.
#include <gtest/gtest.h>

#include "front/tool_registry.h"
#include "tools/builtin.h"

namespace talvi {
namespace {

std::vector<std::string> names(const Json& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool_name(tool));
  return out;
}

TEST(BuiltinTools, ListedInOrderAndSwitchable) {
  ToolRegistry registry = standard_registry();
  Config config;
  EXPECT_EQ(names(registry.build_tool_list(config)),
            (std::vector<std::string>{"run_shell", "read_file", "write_file", "edit_file", "list_dir", "search_files",
                                      "web_search", "web_fetch", "memory", "use_skill", "save_skill"}));
  for (const auto& tool : registry.build_tool_list(config)) {
    EXPECT_EQ(tool["type"], "function");
    EXPECT_FALSE(tool["function"]["description"].get<std::string>().empty()) << tool_name(tool);
    EXPECT_EQ(tool["function"]["parameters"]["type"], "object") << tool_name(tool);
  }
  config.agent.disabled_tools = {"run_shell", "web_search"};
  EXPECT_EQ(names(registry.build_tool_list(config)),
            (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir", "search_files", "web_fetch",
                                      "memory", "use_skill", "save_skill"}));
  config.agent.tools_enabled = false;
  EXPECT_TRUE(registry.build_tool_list(config).empty());
}

}  // namespace
}  // namespace talvi
