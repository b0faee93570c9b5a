// AT-SPI roles in the element list's vocabulary ("AXButton", …), and the
// role sets the element list and `read` use.
#pragma once

#include <string>

namespace talvi_computer {

struct RoleTraits {
  bool editable = false;    // combo box with an entry
  bool multi_line = false;   // entry with the multi-line state
  bool single_line = false;  // text with the single-line state (a GTK 3 entry)
};

// `atspi_name` is atspi_role_get_name's text ("push button"). Roles without
// their own entry become "AX" and the name in upper camel case.
std::string ax_role(const std::string& atspi_name, RoleTraits traits = {});

bool is_interesting_role(const std::string& role);
bool is_quiet_role(const std::string& role);
bool is_text_input_role(const std::string& role);
bool is_writable_role(const std::string& role);
bool is_readable_area_role(const std::string& role);

}  // namespace talvi_computer
