// Key combinations such as "cmd+shift+s": parts separated by "+", matched
// case-insensitively; the last part names the key, the others modifiers.
// On X11 "cmd" is Control (the shortcut key of Linux applications).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvi_computer {

enum Modifier : unsigned {
  kControl = 1u << 0,
  kShift = 1u << 1,
  kAlt = 1u << 2,
};

struct KeyCombo {
  std::string text;      // as written, trimmed
  std::string key;       // the key name, lower case ("s", "return", "f5")
  std::string keysym;    // the X keysym name ("s", "Return", "F5")
  unsigned modifiers = 0;
  std::vector<std::string> modifier_names;  // as written, lower case, in order
};

// nullopt for an unknown key name or modifier.
std::optional<KeyCombo> parse_combo(const std::string& text);

// "keys" split at ",", each part trimmed, empty parts dropped.
std::vector<std::string> split_keys(const std::string& keys);

// The modifier's name in a Cua plan ("cmd", "shift", "option", "ctrl"), or
// empty for "fn".
std::string plan_modifier(const std::string& name);

// The keysym name of a key name, or empty.
std::string keysym_name(const std::string& key);

}  // namespace talvi_computer
