#include "x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

namespace talvi_computer {

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// A property as 32-bit items (longs in Xlib), or empty.
std::vector<unsigned long> cardinals(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, atom(display, name), 0, 1 << 16, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data) XFree(data);
  return values;
}

std::string text_property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, atom(display, name), 0, 1 << 16, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data && format == 8)
    text.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return text;
}

std::string window_title(Display* display, Window window) {
  std::string title = text_property(display, window, "_NET_WM_NAME", atom(display, "UTF8_STRING"));
  if (!title.empty()) return title;
  XTextProperty property;
  if (!XGetWMName(display, window, &property) || !property.value) return "";
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list && count > 0)
    title = list[0];
  if (list) XFreeStringList(list);
  XFree(property.value);
  return title;
}

// The child of the root that holds `window` (its frame under a window
// manager, itself without one).
Window top_level(Display* display, Window window) {
  Window root = DefaultRootWindow(display);
  for (int depth = 0; depth < 64 && window != None && window != root; ++depth) {
    Window found_root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &found_root, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
  return None;
}

Rect root_rect(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return {};
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
          static_cast<double>(attributes.height)};
}

std::optional<XClient> read_client(Display* display, Window window, unsigned long current_desktop, bool managed) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
  XClient client;
  client.info.id = static_cast<std::uint32_t>(window);
  client.info.title = window_title(display, window);
  if (auto pid = cardinals(display, window, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
    client.pid = static_cast<pid_t>(pid[0]);

  std::vector<unsigned long> types = cardinals(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  Atom normal = atom(display, "_NET_WM_WINDOW_TYPE_NORMAL");
  Atom dialog = atom(display, "_NET_WM_WINDOW_TYPE_DIALOG");
  bool plain_type = types.empty() || types[0] == normal || types[0] == dialog;
  client.layer0 = plain_type && !attributes.override_redirect;

  // Client area in root coordinates, less the shadows and borders that
  // the client draws itself.
  Rect area = root_rect(display, window);
  if (auto extents = cardinals(display, window, "_GTK_FRAME_EXTENTS", XA_CARDINAL); extents.size() == 4) {
    area.x += static_cast<double>(extents[0]);
    area.w -= static_cast<double>(extents[0] + extents[1]);
    area.y += static_cast<double>(extents[2]);
    area.h -= static_cast<double>(extents[2] + extents[3]);
  }
  client.info.bounds = area;
  Window outer = top_level(display, window);
  client.outer = outer != None ? root_rect(display, outer) : area;

  std::vector<unsigned long> state = cardinals(display, window, "WM_STATE", atom(display, "WM_STATE"));
  bool iconic = !state.empty() && state[0] == IconicState;
  std::vector<unsigned long> net_state = cardinals(display, window, "_NET_WM_STATE", XA_ATOM);
  Atom hidden = atom(display, "_NET_WM_STATE_HIDDEN");
  client.iconified = iconic || std::find(net_state.begin(), net_state.end(), hidden) != net_state.end();

  bool on_desktop = true;
  if (managed) {
    std::vector<unsigned long> desktop = cardinals(display, window, "_NET_WM_DESKTOP", XA_CARDINAL);
    on_desktop = desktop.empty() || desktop[0] == 0xFFFFFFFFul || desktop[0] == current_desktop;
  }
  client.info.on_screen = attributes.map_state == IsViewable && !client.iconified && on_desktop;

  client.gtk_application_id = text_property(display, window, "_GTK_APPLICATION_ID", atom(display, "UTF8_STRING"));
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_class) client.wm_class = hint.res_class;
    if (hint.res_name) client.wm_instance = hint.res_name;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return client;
}

}  // namespace

Display* x_display() {
  static Display* display = [] {
    Display* opened = XOpenDisplay(nullptr);
    if (opened) XSetErrorHandler(ignore_errors);
    return opened;
  }();
  return display;
}

bool window_manager_running(Display* display) {
  Window root = DefaultRootWindow(display);
  std::vector<unsigned long> check = cardinals(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty() || check[0] == 0) return false;
  // A stale property outlives its window manager: the check window must
  // exist and point at itself.
  std::vector<unsigned long> self = cardinals(display, check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return !self.empty() && self[0] == check[0];
}

std::vector<XClient> list_clients(Display* display) {
  Window root = DefaultRootWindow(display);
  std::vector<Window> order;  // bottom to top
  bool managed = window_manager_running(display);
  if (managed) {
    for (unsigned long id : cardinals(display, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) order.push_back(id);
  } else {
    Window found_root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &found_root, &parent, &children, &count) && children) {
      order.assign(children, children + count);
      XFree(children);
    }
  }
  unsigned long current_desktop = 0;
  if (auto desktop = cardinals(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL); !desktop.empty())
    current_desktop = desktop[0];
  std::vector<XClient> clients;
  for (auto window = order.rbegin(); window != order.rend(); ++window) {
    std::optional<XClient> client = read_client(display, *window, current_desktop, managed);
    if (!client) continue;
    // Without a window manager every child of the root is listed; only
    // those a process owns are application windows.
    if (!managed && client->pid == 0) continue;
    clients.push_back(std::move(*client));
  }
  return clients;
}

std::optional<pid_t> front_pid(Display* display) {
  Window root = DefaultRootWindow(display);
  auto pid_of = [&](Window window) -> std::optional<pid_t> {
    auto pid = cardinals(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (pid.empty() || pid[0] == 0) return std::nullopt;
    return static_cast<pid_t>(pid[0]);
  };
  if (window_manager_running(display)) {
    auto active = cardinals(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.empty() && active[0] != 0)
      if (auto pid = pid_of(active[0])) return pid;
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  if (auto pid = pid_of(focus)) return pid;
  Window top = top_level(display, focus);
  if (top == None) return std::nullopt;
  return pid_of(top);
}

std::optional<std::uint32_t> focused_client(Display* display) {
  Window root = DefaultRootWindow(display);
  if (window_manager_running(display)) {
    auto active = cardinals(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    return static_cast<std::uint32_t>(active[0]);
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  Window top = top_level(display, focus);
  if (top == None) return std::nullopt;
  return static_cast<std::uint32_t>(top);
}

std::optional<XClient> topmost_client_at(Display* display, double x, double y) {
  for (XClient& client : list_clients(display)) {
    const Rect& frame = client.outer;
    if (client.info.on_screen && x >= frame.x && y >= frame.y && x < frame.x + frame.w && y < frame.y + frame.h)
      return std::move(client);
  }
  return std::nullopt;
}

void request_activate(Display* display, std::uint32_t id) {
  Window window = id;
  Window root = DefaultRootWindow(display);
  if (window_manager_running(display)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: honoured without focus-stealing checks
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XMapRaised(display, window);
    XSync(display, False);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  }
  XFlush(display);
}

}  // namespace talvi_computer
