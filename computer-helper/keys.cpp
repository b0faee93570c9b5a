#include "keys.h"

#include <map>

namespace talvi_computer {

namespace {

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Modifier names and what each means on X11; "fn" adds nothing.
const std::map<std::string, unsigned>& modifier_table() {
  static const std::map<std::string, unsigned> table = {
      {"cmd", kControl},   {"command", kControl}, {"⌘", kControl}, {"ctrl", kControl}, {"control", kControl},
      {"⌃", kControl},     {"shift", kShift},     {"⇧", kShift},   {"option", kAlt},   {"opt", kAlt},
      {"alt", kAlt},       {"⌥", kAlt},           {"fn", 0},
  };
  return table;
}

}  // namespace

std::string keysym_name(const std::string& key) {
  static const std::map<std::string, std::string> named = {
      {"-", "minus"},          {"=", "equal"},           {"[", "bracketleft"},  {"]", "bracketright"},
      {";", "semicolon"},      {"'", "apostrophe"},      {"\\", "backslash"},   {",", "comma"},
      {".", "period"},         {"/", "slash"},           {"`", "grave"},        {"return", "Return"},
      {"enter", "KP_Enter"},   {"tab", "Tab"},           {"space", "space"},    {"delete", "BackSpace"},
      {"backspace", "BackSpace"}, {"forwarddelete", "Delete"}, {"escape", "Escape"}, {"esc", "Escape"},
      {"home", "Home"},        {"end", "End"},           {"pageup", "Prior"},   {"pagedown", "Next"},
      {"left", "Left"},        {"right", "Right"},       {"up", "Up"},          {"down", "Down"},
      {"volumeup", "XF86AudioRaiseVolume"}, {"volumedown", "XF86AudioLowerVolume"}, {"mute", "XF86AudioMute"},
  };
  if (key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'))) return key;
  if (auto found = named.find(key); found != named.end()) return found->second;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return "";
      number = number * 10 + (key[i] - '0');
    }
    if (number >= 1 && number <= 19 && key[1] != '0') return "F" + std::to_string(number);
  }
  return "";
}

std::optional<KeyCombo> parse_combo(const std::string& text) {
  KeyCombo combo;
  combo.text = trim(text);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = combo.text.find('+', start);
    parts.push_back(lower(trim(combo.text.substr(start, plus == std::string::npos ? std::string::npos : plus - start))));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  combo.key = parts.back();
  combo.keysym = keysym_name(combo.key);
  if (combo.keysym.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto found = modifier_table().find(parts[i]);
    if (found == modifier_table().end()) return std::nullopt;
    combo.modifiers |= found->second;
    combo.modifier_names.push_back(parts[i]);
  }
  return combo;
}

std::vector<std::string> split_keys(const std::string& keys) {
  std::vector<std::string> combos;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = keys.find(',', start);
    std::string part = trim(keys.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) combos.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return combos;
}

std::string plan_modifier(const std::string& name) {
  static const std::map<std::string, std::string> plan = {
      {"cmd", "cmd"},     {"command", "cmd"},  {"⌘", "cmd"},    {"shift", "shift"}, {"⇧", "shift"},
      {"option", "option"}, {"opt", "option"}, {"alt", "option"}, {"⌥", "option"},  {"ctrl", "ctrl"},
      {"control", "ctrl"}, {"⌃", "ctrl"},
  };
  auto found = plan.find(name);
  return found == plan.end() ? "" : found->second;
}

}  // namespace talvi_computer
