#include "window.h"

#include <gdk/gdkkeysyms.h>

#include "host.h"
#include "protocol.h"

namespace talvi::desktop {

namespace {

constexpr const char* kTitle = "岚舟 Talvi";
constexpr int kDefaultWidth = 1120;
constexpr int kDefaultHeight = 760;
constexpr int kMinimumWidth = 420;
constexpr int kMinimumHeight = 480;

GtkWidget* add_menu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_label(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void add_separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

}  // namespace

struct Window::Binding {
  Window* window;
  Action action;
};

Window::Window(GtkApplication* application, std::string url, GdkPixbuf* icon)
    : url_(std::move(url)), icon_(icon ? GDK_PIXBUF(g_object_ref(icon)) : nullptr) {
  window_ = gtk_application_window_new(application);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, kTitle);
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  GdkGeometry hints{};
  hints.min_width = kMinimumWidth;
  hints.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (icon_) gtk_window_set_icon(window, icon_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  accelerators_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accelerators_);
  g_object_unref(accelerators_);  // the window holds it

  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* app_menu = add_menu(bar, "岚舟");
  add_item(app_menu, "关于岚舟", Action::kAbout);
  add_separator(app_menu);
  add_item(app_menu, "设置…", Action::kSettings);
  add_separator(app_menu);
  add_item(app_menu, "隐藏岚舟", Action::kHide);
  add_separator(app_menu);
  add_item(app_menu, "退出岚舟", Action::kQuit, GDK_KEY_q);

  GtkWidget* edit_menu = add_menu(bar, "编辑");
  add_item(edit_menu, "撤销", Action::kUndo, GDK_KEY_z);
  add_item(edit_menu, "重做", Action::kRedo, GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  add_separator(edit_menu);
  add_item(edit_menu, "剪切", Action::kCut, GDK_KEY_x);
  add_item(edit_menu, "拷贝", Action::kCopy, GDK_KEY_c);
  add_item(edit_menu, "粘贴", Action::kPaste, GDK_KEY_v);
  add_item(edit_menu, "全选", Action::kSelectAll, GDK_KEY_a);

  GtkWidget* window_menu = add_menu(bar, "窗口");
  add_item(window_menu, "新对话", Action::kNewChat);
  add_separator(window_menu);
  add_item(window_menu, "最小化", Action::kMinimize);
  add_item(window_menu, "关闭窗口", Action::kClose, GDK_KEY_w);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);

  webkit_web_view_load_uri(view_, url_.c_str());
}

GtkWidget* Window::add_item(GtkWidget* menu, const char* label, Action action, guint key,
                            GdkModifierType modifiers) {
  // Labels are shown as written: no mnemonics, so "_" stays "_".
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item), new Binding{this, action},
                        [](gpointer binding, GClosure*) { delete static_cast<Binding*>(binding); },
                        GConnectFlags(0));
  if (key) gtk_widget_add_accelerator(item, "activate", accelerators_, key, modifiers, GTK_ACCEL_VISIBLE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void Window::show(const std::string& startup_id) {
  GtkWindow* window = GTK_WINDOW(window_);
  if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
  gtk_widget_show(window_);
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void Window::hide() { gtk_widget_hide(window_); }

void Window::eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Window::run(Action action) {
  auto edit = [this](const char* command) { webkit_web_view_execute_editing_command(view_, command); };
  switch (action) {
    case Action::kAbout:
      gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", kTitle, "version", TALVI_VERSION, "comments",
                            "轻量级 AI 智能体", "logo", icon_, nullptr);
      return;
    case Action::kSettings: return choose("settings");
    case Action::kNewChat: return choose("new_chat");
    case Action::kQuit: return choose("quit");
    case Action::kHide:
    case Action::kClose: return hide();
    case Action::kMinimize: return gtk_window_iconify(GTK_WINDOW(window_));
    case Action::kUndo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case Action::kRedo: return edit(WEBKIT_EDITING_COMMAND_REDO);
    case Action::kCut: return edit(WEBKIT_EDITING_COMMAND_CUT);
    case Action::kCopy: return edit(WEBKIT_EDITING_COMMAND_COPY);
    case Action::kPaste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case Action::kSelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  }
}

void Window::open_outside(const char* uri) {
  // An argument vector, never a shell: the address is whatever the page
  // linked to. GLib's default double fork leaves nothing to reap, and the
  // opener gets /dev/null as stdin and none of our other descriptors.
  const char* argv[] = {"xdg-open", uri, nullptr};
  gchar** environment = child_environment();
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), environment, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                     nullptr, &error)) {
    g_printerr("talvi-desktop: xdg-open: %s\n", error->message);
    g_error_free(error);
  }
  g_strfreev(environment);
}

void Window::on_item(GtkMenuItem*, gpointer binding) {
  auto* bound = static_cast<Binding*>(binding);
  bound->window->run(bound->action);
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing only hides: the program lives on in the tray until a quit.
  static_cast<Window*>(self)->hide();
  return TRUE;
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* window = static_cast<Window*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) return FALSE;
  // There is one window: a link that asks for a new one opens outside, and
  // so does anything that would take the page away from its own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && stays_in_window(window->url_, uri)) return FALSE;
  window->open_outside(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // window.open(): opened outside, and the page gets no new view.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && *uri && !g_str_equal(uri, "about:blank")) static_cast<Window*>(self)->open_outside(uri);
  return nullptr;
}

void Window::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_reload(view);
}

}  // namespace talvi::desktop
