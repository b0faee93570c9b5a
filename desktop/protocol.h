// The line protocol between talvi and talvi-desktop, without GTK: incoming
// lines turned into commands, the tray menu's JSON turned into a menu model,
// the outgoing lines, and the origin rule for the page's navigations.
//
// One message per UTF-8 line, ended by "\n" (a "\r" before it is dropped):
//
//   talvi -> talvi-desktop (its stdin)      talvi-desktop -> talvi (its fd 1)
//   show [startup-id]                        ready
//   menu {json}                              shown           (after each show)
//   eval {script}                            event {id}      (an item chosen)
//   quit                                     warning {text}
//
// The command is the text before the first space, the argument everything
// after it. Lines with another command are ignored.
//
// The menu JSON:
//   {"title": "岚舟 Talvi\n模型：…", "items": [item, …]}
//   item: {"id": "open", "label": "打开岚舟"}                 an action
//         {"id": "model:a", "label": "…", "check": true,
//          "checked": false}                                  a check item
//         {"separator": true}
//         {"label": "模型", "items": [item, …]}               a submenu
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talvi::desktop {

enum class CommandKind { kShow, kMenu, kEval, kQuit, kUnknown };

struct Command {
  CommandKind kind = CommandKind::kUnknown;
  std::string argument;  // show: the startup id (may be empty); menu: JSON; eval: script
  bool operator==(const Command&) const = default;
};

// One line without its "\n".
Command parse_command(std::string_view line);

struct MenuItem {
  enum class Kind { kAction, kCheck, kSeparator, kSubmenu };
  Kind kind = Kind::kAction;
  std::string id;     // empty for separators and submenus
  std::string label;  // shown literally (no mnemonics)
  bool checked = false;
  std::vector<MenuItem> items;  // kSubmenu only
  bool operator==(const MenuItem&) const = default;
};

struct MenuModel {
  std::string title;
  std::vector<MenuItem> items;
  bool operator==(const MenuModel&) const = default;
};

// Submenus nest at most this deep; deeper JSON is refused.
inline constexpr int kMaxMenuDepth = 8;

// The error is a short Chinese description of what is wrong with the JSON.
std::expected<MenuModel, std::string> parse_menu(std::string_view json);

// The tray menu before talvi sends its own: "打开岚舟" and "退出岚舟".
MenuModel default_menu();

// "event {id}\n", "warning {text}\n": line breaks inside the text become
// spaces, so one message always stays one line.
std::string event_line(std::string_view id);
std::string warning_line(std::string_view text);

// Cuts a byte stream into lines. A line longer than kMaxLineBytes is dropped
// whole (up to its "\n"), since acting on part of a command would be worse.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

  // Appends every line completed by `bytes` to `lines`.
  void feed(std::string_view bytes, std::vector<std::string>& lines);

 private:
  std::string partial_;
  bool dropping_ = false;  // inside a line that passed the limit
};

// Whether a navigation to `target` may happen inside the window showing
// `page` (http or https): the same scheme, host and port, or a document the
// page makes itself (about:blank, about:srcdoc, data:, and blob: of the same
// origin). Everything else is handed to the system's opener.
bool stays_in_window(std::string_view page, std::string_view target);

}  // namespace talvi::desktop
