// The built-in tools: shell, files, search, web, memory and skills. Each tool
// is a name, its definition for the model and a handler; the family lists
// them in a fixed order and dispatches by name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/registry.h"
#include "agent/types.h"
#include "tools/args.h"

namespace talvi {

struct BuiltinTool {
  std::string name;
  ToolDefinition definition;
  std::function<ToolOutcome(RunContext&, const Json& arguments)> run;
};

// One builder per tool, each in the file of its kind.
BuiltinTool make_run_shell();      // tools/shell.cpp
BuiltinTool make_read_file();      // tools/files.cpp
BuiltinTool make_write_file();     // tools/files.cpp
BuiltinTool make_edit_file();      // tools/files.cpp
BuiltinTool make_list_dir();       // tools/files.cpp
BuiltinTool make_search_files();   // tools/search.cpp
BuiltinTool make_web_search();     // tools/web.cpp
BuiltinTool make_web_fetch();      // tools/web.cpp
BuiltinTool make_memory();         // tools/memory.cpp
BuiltinTool make_use_skill();      // tools/memory.cpp
BuiltinTool make_save_skill();     // tools/memory.cpp

// Every built-in tool in the order the model sees them.
std::vector<BuiltinTool> builtin_tools();
// The family for a ToolRegistry.
ToolFamily builtin_family();

}  // namespace talvi
