// talvi-desktop URL [--no-window] [--no-tray]
//
// The native window and tray icon of `talvi web`: talvi starts this program
// as a child, writes commands to its stdin and reads its reports from its
// stdout (protocol.h). Everything runs on the GTK main thread.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "protocol.h"
#include "tray.h"
#include "window.h"

// web/icon.svg, embedded at build time.
extern const std::string_view kIconSvg;

namespace talvi::desktop {

namespace {

constexpr const char* kApplicationId = "local.talvi.agent";
constexpr std::size_t kReadBlock = 64 * 1024;

// Without these, WebKitGTK under Xvfb or without a GPU can map a window that
// never paints. Set only when the environment does not choose.
constexpr const char* kWebKitSettings[] = {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"};

struct Options {
  std::string url;
  bool window = true;
  bool tray = true;
};

// The program's state; main thread only.
struct State {
  Options options;
  int protocol_fd = -1;  // private copy of the original fd 1
  GtkApplication* application = nullptr;
  int exit_status = 1;   // 0 only for a quit (the user's or talvi's) or talvi gone
  bool ending = false;
  std::vector<std::string> set_here;  // environment variables main() added
  LineSplitter splitter;
  GdkPixbuf* icon = nullptr;
  std::unique_ptr<Window> window;
  std::unique_ptr<Tray> tray;
};

State g_state;

void end(int status) {
  if (g_state.ending) return;
  g_state.ending = true;
  g_state.exit_status = status;
  g_application_quit(G_APPLICATION(g_state.application));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

GdkPixbuf* load_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return nullptr;
  gdk_pixbuf_loader_set_size(loader, 256, 256);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(kIconSvg.data()), kIconSvg.size(),
                                    nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (icon) g_object_ref(icon);
  g_object_unref(loader);
  return icon;
}

void run_command(const Command& command) {
  switch (command.kind) {
    case CommandKind::kShow:
      if (g_state.window) g_state.window->show(command.argument);
      send_line("shown\n");
      return;
    case CommandKind::kMenu: {
      if (!g_state.tray) return;
      auto menu = parse_menu(command.argument);
      if (!menu) {
        g_printerr("talvi-desktop: %s\n", menu.error().c_str());
        return;
      }
      g_state.tray->set_menu(*menu);
      return;
    }
    case CommandKind::kEval:
      if (g_state.window && !command.argument.empty()) g_state.window->eval(command.argument);
      return;
    case CommandKind::kQuit:
      return end(0);
    case CommandKind::kUnknown:
      return;
  }
}

gboolean on_input(gint fd, GIOCondition, gpointer) {
  // poll() found the pipe readable or closed, so one read() does not block.
  std::string buffer(kReadBlock, '\0');
  ssize_t got = ::read(fd, buffer.data(), buffer.size());
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (got <= 0) {
    // talvi is gone (or closed the pipe to end this program).
    end(got == 0 ? 0 : 1);
    return G_SOURCE_REMOVE;
  }
  std::vector<std::string> lines;
  g_state.splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), lines);
  for (const std::string& line : lines) {
    if (g_state.ending) break;
    run_command(parse_command(line));
  }
  return g_state.ending ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

gboolean on_signal(gpointer) {
  end(1);
  return G_SOURCE_CONTINUE;
}

void on_activate(GtkApplication* application, gpointer) {
  // Activated once: the application is non-unique and gets no remote
  // activations.
  g_application_hold(G_APPLICATION(application));
  g_state.icon = load_icon();
  if (g_state.icon) gtk_window_set_default_icon(g_state.icon);
  if (g_state.options.window) {
    g_state.window = std::make_unique<Window>(application, g_state.options.url, g_state.icon);
    g_state.window->show("");
  }
  if (g_state.options.tray) {
    auto tray = Tray::create(g_state.icon);
    if (tray) g_state.tray = std::move(*tray);
    else send_line(warning_line("⚠ 无法创建菜单栏图标：" + tray.error()));
  }
  g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, on_signal, nullptr);
  send_line("ready\n");
}

int usage() {
  std::fprintf(stderr, "用法：talvi-desktop URL [--no-window] [--no-tray]\n");
  return 2;
}

}  // namespace

void send_line(std::string_view line) {
  if (g_state.protocol_fd < 0) return;
  if (!write_all(g_state.protocol_fd, line)) {
    // Nobody reads the reports any more: talvi is gone.
    ::close(g_state.protocol_fd);
    g_state.protocol_fd = -1;
    end(1);
  }
}

void choose(std::string_view id) {
  send_line(event_line(id));
  if (id == "quit") end(0);
}

gchar** child_environment() {
  gchar** environment = g_get_environ();
  for (const std::string& name : g_state.set_here) environment = g_environ_unsetenv(environment, name.c_str());
  return environment;
}

int run(int argc, char** argv) {
  Options& options = g_state.options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--no-window") options.window = false;
    else if (argument == "--no-tray") options.tray = false;
    else if (argument.starts_with("--") || !options.url.empty()) return usage();
    else options.url = argument;
  }
  if (options.url.empty()) return usage();

  // talvi sets this between fork and exec too; asking again covers a parent
  // that did not.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGPIPE, SIG_IGN);

  // The protocol gets a private copy of fd 1, and fd 1 itself becomes
  // stderr, so that nothing a library prints can land in the protocol.
  g_state.protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (g_state.protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("talvi-desktop");
    return 1;
  }

  for (const char* name : kWebKitSettings) {
    if (g_getenv(name)) continue;
    g_setenv(name, "1", TRUE);
    g_state.set_here.emplace_back(name);
  }

  // WM_CLASS is (prgname, program class), both the application id. GDK
  // derives the class from prgname with a capital first letter unless
  // --class names it; gtk_init_check is the one place that reads it.
  g_set_prgname(kApplicationId);
  g_set_application_name("岚舟 Talvi");
  std::string class_option = "--class";
  std::string class_name = kApplicationId;
  char* gtk_argv_storage[] = {argv[0], class_option.data(), class_name.data(), nullptr};
  char** gtk_argv = gtk_argv_storage;
  int gtk_argc = 3;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "talvi-desktop: 无法连接到图形显示\n");
    return 1;
  }

  // Non-unique: a second instance never hands itself over to the first.
  g_state.application = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(g_state.application, "activate", G_CALLBACK(on_activate), nullptr);
  // Our own arguments are parsed above; GApplication sees only the name.
  char* plain_argv[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(g_state.application), 1, plain_argv);
  if (status != 0 && g_state.exit_status == 0) g_state.exit_status = status;
  return g_state.exit_status;
}

}  // namespace talvi::desktop

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer: the toolkit's libraries keep caches and singletons that
// they never free (fontconfig's pattern cache, WebKit's and JavaScriptCore's
// process-wide objects). Only those libraries are named here, so a leak in
// this program's own code is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n";
}
#endif

int main(int argc, char** argv) { return talvi::desktop::run(argc, argv); }
