// The X window list and the foreground, read and changed through Xlib and
// the window manager's EWMH properties. Every call tolerates windows that
// vanish meanwhile (their X errors are ignored).
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "model.h"

namespace talvi_computer {

// The display of DISPLAY, opened once per run; nullptr when it cannot be
// opened. X errors from then on are ignored rather than fatal.
Display* x_display();

// One top-level client window, front to back.
struct XClient {
  WinInfo info;
  pid_t pid = 0;        // _NET_WM_PID, 0 when unknown
  bool layer0 = false;  // normal or dialog, not override-redirect
  bool iconified = false;
  Rect outer;  // the window manager's frame around it (the client itself without one)
  std::string gtk_application_id;
  std::string wm_class;     // the class part of WM_CLASS
  std::string wm_instance;  // the instance part
};

// Front to back: _NET_CLIENT_LIST_STACKING reversed, else the root's
// children top first (no window manager).
std::vector<XClient> list_clients(Display* display);

// Whether an EWMH window manager runs (_NET_SUPPORTING_WM_CHECK).
bool window_manager_running(Display* display);

// The process of _NET_ACTIVE_WINDOW, else of the input focus's top level.
std::optional<pid_t> front_pid(Display* display);

// The client window that holds the input focus: _NET_ACTIVE_WINDOW with a
// window manager, else the top level of the input focus.
std::optional<std::uint32_t> focused_client(Display* display);

// The frontmost on-screen client whose frame contains the root point.
std::optional<XClient> topmost_client_at(Display* display, double x, double y);

// Asks for `window` to be raised and focused (_NET_ACTIVE_WINDOW with a
// window manager; map, raise and set the focus without one).
void request_activate(Display* display, std::uint32_t window);

}  // namespace talvi_computer
