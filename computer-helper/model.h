// The records that the helper's commands share: a window of an application
// as the window list gives it, and a running application.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvi_computer {

// A rectangle in screen points (X pixels on Linux), origin at the top left
// of the root window.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// One top-level window of an application. `id` is the X window id of the
// client window (what the window manager manages, not its frame); `bounds`
// is its client area in root coordinates without the client-side
// decorations (`_GTK_FRAME_EXTENTS`).
struct WinInfo {
  std::uint32_t id = 0;
  std::string title;
  Rect bounds;
  bool on_screen = false;
};

// One running application with at least one top-level window.
struct AppInfo {
  pid_t pid = 0;
  std::string bundle_id;  // lower case, never empty
  std::string name;       // localized name
  bool hidden = false;    // every window iconified
  std::vector<WinInfo> windows;  // layer 0, ≥ 80×60, front to back, off-screen ones included
};

// The visible windows (on_screen), in the same front-to-back order.
std::vector<WinInfo> visible_windows(const AppInfo& app);

}  // namespace talvi_computer
