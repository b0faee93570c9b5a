// What the window and the tray call back into; main.cpp implements it.
// GTK main thread only.
#pragma once

#include <glib.h>

#include <string_view>

namespace talvi::desktop {

// Writes one protocol line ("ready\n", event_line(…), …) to talvi.
void send_line(std::string_view line);

// A menu item was chosen: writes "event {id}"; for "quit" the program then
// ends with status 0.
void choose(std::string_view id);

// The environment for programs started from here (g_strfreev it): without
// the WebKit settings that main() added for this process only, so that a
// browser built on WebKitGTK keeps its own rendering.
gchar** child_environment();

}  // namespace talvi::desktop
