// The ten computer tools as the model sees them: names, descriptions and
// parameter schemas, word for word.
#pragma once

#include <vector>

#include "agent/types.h"

namespace talvi::computer {

// computer_apps, computer_windows, computer_open, computer_screenshot,
// computer_ui, computer_read, computer_click, computer_type, computer_key,
// computer_scroll, in this order.
std::vector<ToolDefinition> tool_definitions();

}  // namespace talvi::computer
