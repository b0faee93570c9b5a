#include "apps.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <memory>

#include "text.h"

namespace talvi_computer {

namespace {

constexpr int kTimeoutMs = 3000;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

GDesktopAppInfo* desktop_entry(const std::string& id) {
  if (id.empty()) return nullptr;
  return g_desktop_app_info_new((id + ".desktop").c_str());
}

// The desktop entry of a window without an application id: the entry
// named after its class or instance, or the one whose StartupWMClass is
// its class.
std::string desktop_id_for(const XClient& client) {
  for (const std::string& candidate : {client.wm_class, lower(client.wm_class), client.wm_instance}) {
    if (candidate.empty()) continue;
    if (GDesktopAppInfo* entry = desktop_entry(candidate)) {
      g_object_unref(entry);
      return candidate;
    }
  }
  if (client.wm_class.empty()) return "";
  std::string found;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item; item = item->next) {
    auto* entry = G_DESKTOP_APP_INFO(item->data);
    const char* startup_class = g_desktop_app_info_get_startup_wm_class(entry);
    if (found.empty() && startup_class && client.wm_class == startup_class) {
      std::string id = g_app_info_get_id(G_APP_INFO(entry));
      if (id.ends_with(".desktop")) id.resize(id.size() - 8);
      found = id;
    }
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

void name_from_entries(AppInfo& app, const XClient& client, const std::string& fallback_name) {
  std::string entry_id = client.gtk_application_id;
  GDesktopAppInfo* entry = desktop_entry(entry_id);
  if (!entry) {
    entry_id = desktop_id_for(client);
    entry = desktop_entry(entry_id);
  }
  std::string bundle = !client.gtk_application_id.empty() ? client.gtk_application_id
                       : !entry_id.empty()                ? entry_id
                                                          : client.wm_class;
  if (bundle.empty()) bundle = client.wm_instance;
  if (bundle.empty()) bundle = fallback_name;
  if (bundle.empty()) bundle = "pid" + std::to_string(app.pid);
  app.bundle_id = lower(bundle);
  // g_app_info_get_name gives Name in the user's language.
  if (entry) {
    app.name = g_app_info_get_name(G_APP_INFO(entry));
    g_object_unref(entry);
  }
  if (app.name.empty()) app.name = fallback_name;
  if (app.name.empty()) app.name = client.wm_class.empty() ? app.bundle_id : client.wm_class;
  app.name = valid_utf8(app.name);
}

AppInfo app_for(pid_t pid, const std::vector<XClient>& clients, const std::string& atspi_name) {
  AppInfo app;
  app.pid = pid;
  // The window that names the app: one with an application id first.
  const XClient* naming = &clients.front();
  for (const XClient& client : clients)
    if (!client.gtk_application_id.empty()) {
      naming = &client;
      break;
    }
  name_from_entries(app, *naming, atspi_name);
  bool any_window = false;
  bool all_iconified = true;
  for (const XClient& client : clients) {
    if (!client.layer0 || client.info.bounds.w < 80 || client.info.bounds.h < 60) continue;
    WinInfo window = client.info;
    window.title = valid_utf8(window.title);
    app.windows.push_back(window);
    any_window = true;
    all_iconified = all_iconified && client.iconified;
  }
  app.hidden = any_window && all_iconified;
  return app;
}

}  // namespace

bool accessibility_available() {
  static const bool available = [] {
    // libatspi reaches the accessibility bus through the session bus; with
    // neither it would wait on its own.
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
      g_clear_error(&error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
    g_object_unref(session);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
    if (atspi_init() > 1) return false;
    atspi_set_timeout(kTimeoutMs, kTimeoutMs);
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return false;
    gint count = atspi_accessible_get_child_count(desktop, &error);
    g_object_unref(desktop);
    if (error) {
      g_clear_error(&error);
      return false;
    }
    return count >= 0;
  }();
  return available;
}

void enable_accessibility() {
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    g_clear_error(&error);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(session);
}

std::vector<RunningApp> running_apps(Display* display) {
  std::map<pid_t, std::vector<XClient>> by_pid;
  if (display)
    for (XClient& client : list_clients(display))
      if (client.pid != 0) by_pid[client.pid].push_back(std::move(client));
  std::vector<RunningApp> apps;
  if (!accessibility_available()) return apps;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  gint count = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* accessible = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!accessible) continue;
    pid_t pid = static_cast<pid_t>(atspi_accessible_get_process_id(accessible, nullptr));
    auto clients = by_pid.find(pid);
    bool seen = std::any_of(apps.begin(), apps.end(), [&](const RunningApp& app) { return app.info.pid == pid; });
    if (pid <= 0 || clients == by_pid.end() || seen) {
      g_object_unref(accessible);
      continue;
    }
    gchar* name = atspi_accessible_get_name(accessible, nullptr);
    RunningApp app;
    app.info = app_for(pid, clients->second, name ? name : "");
    g_free(name);
    app.accessible = accessible;  // kept for the run
    app.clients = clients->second;
    apps.push_back(std::move(app));
  }
  if (desktop) g_object_unref(desktop);
  return apps;
}

std::string app_name_of(const std::vector<RunningApp>& apps, std::optional<pid_t> pid) {
  if (!pid) return "";
  for (const RunningApp& app : apps)
    if (app.info.pid == *pid) return app.info.name;
  return "";
}

}  // namespace talvi_computer
