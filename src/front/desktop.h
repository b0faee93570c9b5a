// The desktop shell: the page in a window of its own with a menu bar, and a
// status menu that switches the model and proxy. The window and the tray live
// in a second program, talvi-desktop (GTK), started as a child and driven over
// a line pipe, so that this program links no window toolkit and a crashing
// window cannot take the agent's runs with it. Without a display, or when the
// window program cannot start, the page opens in the user's browser.
//
// Lines to talvi-desktop:   "show [{startup id}]", "menu {json}", "eval {script}", "quit"
// Lines from talvi-desktop: "ready", "shown", "event {menu id}", "warning {text}"
#pragma once

#include <string>

#include "base/result.h"

namespace talvi {

struct ShellHandOver {
  std::string url;  // "http://{host}:{port}/" as printed in the banner
  bool use_window = true;
  bool tray = true;
};

// Opens `url` in the user's browser: xdg-open when a display is present.
// Prints "请在浏览器中打开：{url}" when there is no display or it cannot start.
void open_in_browser(const std::string& url);

// Hands a file to the desktop's default application: xdg-open with the path
// as its one argument. Answers once the opener has started (it is reaped on
// a thread of its own); the error is the system's text.
Status open_with_desktop(const std::string& path);

// Runs the shell on the main thread; returns only when the application quits,
// by ending the process. Registers the show action of /api/show.
[[noreturn]] void run_shell(const ShellHandOver& hand_over);

// Sleeps forever: the headless main thread.
[[noreturn]] void sleep_forever();

}  // namespace talvi
