#include "roles.h"

#include <map>
#include <set>

namespace talvi_computer {

namespace {

bool in(const std::set<std::string>& set, const std::string& role) { return set.contains(role); }

std::string upper_camel(const std::string& name) {
  std::string result;
  bool start = true;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') {
      start = true;
      continue;
    }
    result += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return result;
}

}  // namespace

std::string ax_role(const std::string& atspi_name, RoleTraits traits) {
  static const std::map<std::string, std::string> fixed = {
      {"push button", "AXButton"},       {"push button menu", "AXMenuButton"}, {"menu", "AXMenuButton"},
      {"check box", "AXCheckBox"},       {"toggle button", "AXCheckBox"},      {"password text", "AXSecureTextField"},
      {"terminal", "AXTextArea"},           {"page tab", "AXTab"},
      {"menu item", "AXMenuItem"},       {"check menu item", "AXMenuItem"},    {"radio menu item", "AXMenuItem"},
      {"spin button", "AXIncrementor"},  {"table cell", "AXCell"},             {"table row", "AXRow"},
      {"list item", "AXRow"},            {"label", "AXStaticText"},            {"static", "AXStaticText"},
      {"icon", "AXImage"},               {"document web", "AXWebArea"},        {"scroll pane", "AXScrollArea"},
      {"frame", "AXWindow"},             {"dialog", "AXWindow"},
  };
  if (atspi_name == "combo box") return traits.editable ? "AXComboBox" : "AXPopUpButton";
  if (atspi_name == "entry") return traits.multi_line ? "AXTextArea" : "AXTextField";
  // GTK 3 gives its one-line entries the role "text" and the single-line
  // state; they are fields, not areas.
  if (atspi_name == "text") return traits.single_line ? "AXTextField" : "AXTextArea";
  if (auto found = fixed.find(atspi_name); found != fixed.end()) return found->second;
  if (atspi_name.empty()) return "";
  return "AX" + upper_camel(atspi_name);
}

bool is_interesting_role(const std::string& role) {
  static const std::set<std::string> roles = {
      "AXButton",   "AXTextField", "AXTextArea",  "AXCheckBox",    "AXRadioButton",     "AXPopUpButton",
      "AXMenuButton", "AXComboBox", "AXLink",     "AXTab",         "AXMenuItem",        "AXSlider",
      "AXIncrementor", "AXCell",    "AXRow",      "AXStaticText",  "AXImage",           "AXSearchField",
      "AXSecureTextField", "AXDisclosureTriangle", "AXSwitch", "AXSegmentedControl", "AXWebArea", "AXHeading"};
  return in(roles, role);
}

bool is_quiet_role(const std::string& role) {
  static const std::set<std::string> roles = {"AXStaticText", "AXRow", "AXCell", "AXImage", "AXWebArea"};
  return in(roles, role);
}

bool is_text_input_role(const std::string& role) {
  static const std::set<std::string> roles = {"AXTextField", "AXTextArea", "AXSearchField", "AXComboBox",
                                              "AXSecureTextField"};
  return in(roles, role);
}

bool is_writable_role(const std::string& role) {
  static const std::set<std::string> roles = {"AXTextField", "AXTextArea", "AXSearchField", "AXComboBox"};
  return in(roles, role);
}

bool is_readable_area_role(const std::string& role) { return role == "AXTextArea" || role == "AXTextField"; }

}  // namespace talvi_computer
