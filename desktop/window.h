// The main window: a menu bar above a web view showing talvi's page.
// Created, used and destroyed on the GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace talvi::desktop {

class Window {
 public:
  // Builds the window (not yet shown). `icon` may be null; the window keeps
  // its own reference.
  Window(GtkApplication* application, std::string url, GdkPixbuf* icon);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows, deiconifies and raises the window; `startup_id` (an X startup
  // notification id or an XDG activation token) may be empty.
  void show(const std::string& startup_id);
  void hide();
  // Runs `script` in the page; its result is not awaited.
  void eval(const std::string& script);

 private:
  enum class Action { kAbout, kSettings, kHide, kQuit, kUndo, kRedo, kCut, kCopy, kPaste, kSelectAll, kNewChat, kMinimize, kClose };
  struct Binding;

  GtkWidget* add_item(GtkWidget* menu, const char* label, Action action, guint key = 0,
                      GdkModifierType modifiers = GDK_CONTROL_MASK);
  void run(Action action);
  void open_outside(const char* uri);

  static void on_item(GtkMenuItem* item, gpointer binding);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);

  std::string url_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list
  WebKitWebView* view_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  GdkPixbuf* icon_ = nullptr;  // one reference, or null
};

}  // namespace talvi::desktop
