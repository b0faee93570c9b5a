// The tray (status) icon and its menu, through libayatana-appindicator3
// loaded at run time: the library exports the menu over D-Bus
// (com.canonical.dbusmenu) to a StatusNotifier host, or falls back to an
// XEmbed icon in a system tray. GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <string>

#include "protocol.h"

namespace talvi::desktop {

class Tray {
 public:
  // Loads the library and shows the icon with default_menu(). The error is
  // the loader's or the library's own text.
  static std::expected<std::unique_ptr<Tray>, std::string> create(GdkPixbuf* icon);

  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the whole menu and the icon's title. Building it reports no
  // clicks: only a user's choice writes an event.
  void set_menu(const MenuModel& menu);

 private:
  struct Library;
  Tray() = default;

  GtkWidget* build(const std::vector<MenuItem>& items);
  static void on_item(GtkMenuItem* item, gpointer self);

  std::unique_ptr<Library> library_;
  void* indicator_ = nullptr;        // AppIndicator*, kept for the life of the program
  bool building_ = false;            // true while set_menu builds, to swallow "activate"
};

}  // namespace talvi::desktop
