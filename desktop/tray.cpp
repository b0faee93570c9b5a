#include "tray.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "host.h"

namespace talvi::desktop {

namespace {

constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
constexpr const char* kIndicatorId = "talvi";
constexpr const char* kIconDescription = "岚舟 Talvi";
constexpr int kIconPixels = 128;
// From app-indicator.h (the header is not needed when the library is loaded
// at run time): APP_INDICATOR_CATEGORY_APPLICATION_STATUS, *_STATUS_ACTIVE.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The private folder holding the icon file (the library takes paths only);
// removed with its file when the program ends, however main() returns or
// exit() is called.
std::string g_runtime_folder;
std::string g_icon_path;

void remove_runtime_folder() {
  if (!g_icon_path.empty()) ::unlink(g_icon_path.c_str());
  if (!g_runtime_folder.empty()) ::rmdir(g_runtime_folder.c_str());
}

// $XDG_RUNTIME_DIR/talvi-desktop-XXXXXX, else one under the temporary
// folder; mode 0700 either way.
std::string make_runtime_folder() {
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    gchar* path = g_build_filename(runtime, "talvi-desktop-XXXXXX", nullptr);
    if (g_mkdtemp_full(path, 0700)) {
      std::string folder = path;
      g_free(path);
      return folder;
    }
    g_free(path);
  }
  gchar* path = g_dir_make_tmp("talvi-desktop-XXXXXX", nullptr);
  if (!path) return {};
  std::string folder = path;
  g_free(path);
  return folder;
}

// Writes the icon as a PNG; answers its path, or an empty string.
std::string write_icon(GdkPixbuf* icon) {
  if (!icon) return {};
  g_runtime_folder = make_runtime_folder();
  if (g_runtime_folder.empty()) return {};
  std::atexit(remove_runtime_folder);
  std::string path = g_runtime_folder + "/talvi.png";
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, kIconPixels, kIconPixels, GDK_INTERP_BILINEAR);
  bool saved = scaled && gdk_pixbuf_save(scaled, path.c_str(), "png", nullptr, nullptr);
  if (scaled) g_object_unref(scaled);
  if (!saved) return {};
  g_icon_path = path;
  return path;
}

GtkWidget* find_item(GtkWidget* menu, const char* id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) {
    GtkWidget* item = GTK_WIDGET(child->data);
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "talvi-id"));
    if (item_id && g_str_equal(item_id, id)) found = item;
    else if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) found = find_item(submenu, id);
  }
  g_list_free(children);
  return found;
}

}  // namespace

struct Tray::Library {
  using New = void* (*)(const char*, const char*, int);
  using SetStatus = void (*)(void*, int);
  using SetMenu = void (*)(void*, GtkMenu*);
  using SetText = void (*)(void*, const char*);
  using SetIconFull = void (*)(void*, const char*, const char*);
  using SetTarget = void (*)(void*, GtkWidget*);

  void* handle = nullptr;  // never closed: GObject types registered by it live on
  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetText set_title = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetTarget set_secondary_activate_target = nullptr;

  // The error is dlerror()'s text.
  static std::expected<std::unique_ptr<Library>, std::string> load() {
    auto library = std::make_unique<Library>();
    library->handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library->handle) return std::unexpected(std::string(::dlerror()));
    bool ok = library->resolve(library->create, "app_indicator_new") &&
              library->resolve(library->set_status, "app_indicator_set_status") &&
              library->resolve(library->set_menu, "app_indicator_set_menu") &&
              library->resolve(library->set_title, "app_indicator_set_title") &&
              library->resolve(library->set_icon_full, "app_indicator_set_icon_full") &&
              library->resolve(library->set_secondary_activate_target, "app_indicator_set_secondary_activate_target");
    if (!ok) return std::unexpected(std::string(::dlerror()));
    return library;
  }

  template <class F>
  bool resolve(F& function, const char* name) {
    ::dlerror();
    function = reinterpret_cast<F>(::dlsym(handle, name));
    return function != nullptr;
  }
};

Tray::~Tray() = default;

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(GdkPixbuf* icon) {
  auto library = Library::load();
  if (!library) return std::unexpected(library.error());
  std::unique_ptr<Tray> tray(new Tray());
  tray->library_ = std::move(*library);
  std::string icon_path = write_icon(icon);
  // Without the icon file the indicator still works, under a themed icon.
  const char* icon_name = icon_path.empty() ? "application-x-executable" : icon_path.c_str();
  tray->indicator_ = tray->library_->create(kIndicatorId, icon_name, kCategoryApplicationStatus);
  if (!tray->indicator_) return std::unexpected(std::string("app_indicator_new 失败"));
  tray->library_->set_icon_full(tray->indicator_, icon_name, kIconDescription);
  tray->set_menu(default_menu());
  tray->library_->set_status(tray->indicator_, kStatusActive);
  return tray;
}

void Tray::set_menu(const MenuModel& menu) {
  building_ = true;
  GtkWidget* root = build(menu.items);
  building_ = false;
  // The library checks its middle-click item against the menu whenever the
  // menu changes, and walks off the top of a replaced menu (a GTK critical):
  // let go of the old item first.
  library_->set_secondary_activate_target(indicator_, nullptr);
  // The indicator sinks the new menu's floating reference and drops the old
  // menu, which takes the old items (and their ids) with it.
  library_->set_menu(indicator_, GTK_MENU(root));
  // Middle click on the icon chooses "open".
  if (GtkWidget* open = find_item(root, "open")) library_->set_secondary_activate_target(indicator_, open);
  library_->set_title(indicator_, menu.title.c_str());
}

GtkWidget* Tray::build(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& entry : items) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuItem::Kind::kSeparator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::kSubmenu:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build(entry.items));
        break;
      case MenuItem::Kind::kCheck:
        item = gtk_check_menu_item_new_with_label(entry.label.c_str());
        // GTK 3 emits "activate" from set_active; building_ keeps that from
        // reading as a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case MenuItem::Kind::kAction:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        break;
    }
    if (!entry.id.empty()) {
      g_object_set_data_full(G_OBJECT(item), "talvi-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void Tray::on_item(GtkMenuItem* item, gpointer self) {
  if (static_cast<Tray*>(self)->building_) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "talvi-id"));
  if (id) choose(id);
}

}  // namespace talvi::desktop
