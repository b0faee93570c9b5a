#include "act.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "access.h"
#include "apps.h"
#include "choose.h"
#include "geometry.h"
#include "input.h"
#include "keys.h"
#include "output.h"
#include "roles.h"
#include "text.h"
#include "x11.h"

namespace talvi_computer {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr double kSnapNear = 8;

void pause(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

bool is_press_role(const std::string& role) {
  static const std::set<std::string> roles = {"AXButton", "AXCheckBox",   "AXRadioButton",        "AXPopUpButton",
                                              "AXMenuButton", "AXLink", "AXTab", "AXDisclosureTriangle",
                                              "AXSwitch", "AXMenuItem"};
  return roles.contains(role);
}

bool is_snap_focus_role(const std::string& role) {
  return role == "AXTextField" || role == "AXSearchField" || role == "AXComboBox";
}

// Everything a command works on, chosen once.
struct Target {
  std::vector<RunningApp> apps;
  const RunningApp* app = nullptr;
  WinInfo window;
  Display* display = nullptr;
};

Target choose_target(const Args& args) {
  Target target;
  target.display = x_display();
  if (!target.display) fail(kNoDisplay);
  if (!accessibility_available()) fail(kNoAccessibility);
  target.apps = running_apps(target.display);
  std::vector<AppInfo> infos;
  for (const RunningApp& app : target.apps) infos.push_back(app.info);
  auto index = require_app(infos, args.app(), Purpose::kAct);
  if (!index) fail(index.error());
  target.app = &target.apps[*index];
  auto window = target_window(target.app->info, args);
  if (!window) fail(window.error());
  target.window = *window;
  run_state().action_window = target.window;
  return target;
}

bool is_front(const Target& target) { return front_pid(target.display) == target.app->info.pid; }

// The target window holds the keyboard: its app is in front and the
// window is the focused one.
bool holds_input_focus(const Target& target) {
  return is_front(target) && focused_client(target.display) == target.window.id;
}

// windowHasFocus: the app's own focused window is the target: the active
// window while the app is in front, else its frontmost visible window.
bool window_has_focus(const Target& target) {
  if (is_front(target)) return focused_client(target.display) == target.window.id;
  std::vector<WinInfo> visible = visible_windows(target.app->info);
  return !visible.empty() && visible.front().id == target.window.id;
}

Ref window_element(const Target& target) { return Ref(ax_window(*target.app, target.window)); }

// requireCurrentPoint: the same window, on screen, with exactly the same
// frame, containing the point.
void require_current_point(const Target& target, Point point) {
  for (const XClient& client : list_clients(target.display)) {
    if (client.info.id != target.window.id) continue;
    const Rect& now = client.info.bounds;
    const Rect& seen = target.window.bounds;
    bool same = client.info.on_screen && now.x == seen.x && now.y == seen.y && now.w == seen.w && now.h == seen.h;
    if (same && point.x >= now.x && point.y >= now.y && point.x < now.x + now.w && point.y < now.y + now.h) return;
    break;
  }
  fail("目标窗口已移动、关闭或坐标超出窗口，请重新读取窗口");
}

std::string role_description(AtspiAccessible* element) { return take_text(atspi_accessible_get_role_name(element, nullptr)); }

bool in_web_area(AtspiAccessible* element) {
  Ref current(atspi_accessible_get_parent(element, nullptr));
  for (int depth = 0; current.get() && depth < 64; ++depth) {
    if (atspi_accessible_get_role(current.get(), nullptr) == ATSPI_ROLE_DOCUMENT_WEB) return true;
    current = Ref(atspi_accessible_get_parent(current.get(), nullptr));
  }
  return false;
}

bool is_terminal(const RunningApp& app, AtspiAccessible* element) {
  static const std::set<std::string> bundles = {
      "com.apple.terminal", "com.googlecode.iterm2", "com.muse.term", "dev.warp.warp-stable",
      "net.kovidgoyal.kitty", "com.github.wez.wezterm", "io.alacritty", "co.zeit.hyper", "com.mitchellh.ghostty",
      "com.raphaelamorim.rio", "org.gnome.terminal", "org.gnome.console", "org.kde.konsole", "xterm",
      "xfce4-terminal", "com.gexperts.tilix", "kitty", "alacritty", "org.wezfurlong.wezterm"};
  if (bundles.contains(app.info.bundle_id)) return true;
  if (atspi_accessible_get_role(element, nullptr) == ATSPI_ROLE_TERMINAL) return true;
  std::string words = fold(take_text(atspi_accessible_get_description(element, nullptr)) + role_description(element));
  return words.find("terminal") != std::string::npos || words.find("终端") != std::string::npos ||
         words.find("shell") != std::string::npos;
}

// backgroundEditable: the focused element when it is a writable,
// non-password text with EditableText, not a terminal, not in a web area.
Ref background_editable(const Target& target, AtspiAccessible* focused) {
  if (!focused) return Ref();
  std::string role = element_role(focused);
  if (!is_writable_role(role) || is_terminal(*target.app, focused) || in_web_area(focused)) return Ref();
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(focused);
  if (!editable) return Ref();
  g_object_unref(editable);
  return Ref(static_cast<AtspiAccessible*>(g_object_ref(focused)));
}

// Performs the element's press: a page tab through its tab list's
// selection, anything else through its "click", "press" or "toggle"
// action ("activate" means Enter in text roles, so only outside them).
bool press_element(AtspiAccessible* element, const std::string& role) {
  // AT-SPI answers an action before the application runs it, so a
  // disabled element would count as pressed.
  if (!has_state(element, ATSPI_STATE_SENSITIVE)) return false;
  if (role == "AXTab") {
    Ref parent(atspi_accessible_get_parent(element, nullptr));
    AtspiSelection* selection = parent.get() ? atspi_accessible_get_selection_iface(parent.get()) : nullptr;
    if (selection) {
      gint index = atspi_accessible_get_index_in_parent(element, nullptr);
      gboolean selected = index >= 0 && atspi_selection_select_child(selection, index, nullptr);
      g_object_unref(selection);
      if (selected) return true;
    }
  }
  AtspiAction* action = atspi_accessible_get_action_iface(element);
  if (!action) return false;
  gint count = atspi_action_get_n_actions(action, nullptr);
  gint chosen = -1;
  for (gint i = 0; i < count && chosen < 0; ++i) {
    std::string name = take_text(atspi_action_get_action_name(action, i, nullptr));
    if (name == "click" || name == "press" || name == "toggle" || (name == "activate" && !is_text_input_role(role)))
      chosen = i;
  }
  bool done_ok = chosen >= 0 && atspi_action_do_action(action, chosen, nullptr);
  g_object_unref(action);
  return done_ok;
}

bool has_press_action(AtspiAccessible* element, const std::string& role) {
  if (role == "AXTab") return true;
  AtspiAction* action = atspi_accessible_get_action_iface(element);
  if (!action) return false;
  gint count = atspi_action_get_n_actions(action, nullptr);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) {
    std::string name = take_text(atspi_action_get_action_name(action, i, nullptr));
    found = name == "click" || name == "press" || name == "toggle" || (name == "activate" && !is_text_input_role(role));
  }
  g_object_unref(action);
  return found;
}

// The window signature: windows, the active window's title, the focused
// element, the pressed element's role, title, value and selection, and
// its siblings' names (a button that updates the label beside it).
std::string window_signature(const Target& target, AtspiAccessible* window_el, AtspiAccessible* pressed) {
  const char separator = '\x01';
  // libatspi keeps what it read (states, names, children) and learns of
  // changes only from events, which this program never dispatches: read
  // everything afresh.
  if (target.app->accessible) atspi_accessible_clear_cache(target.app->accessible);
  std::string signature;
  AtspiAccessible* app = target.app->accessible;
  gint windows = app ? atspi_accessible_get_child_count(app, nullptr) : 0;
  signature += std::to_string(windows) + separator;
  for (gint i = 0; i < windows; ++i) {
    Ref child(atspi_accessible_get_child_at_index(app, i, nullptr));
    if (child.get() && has_state(child.get(), ATSPI_STATE_ACTIVE)) {
      signature += take_text(atspi_accessible_get_name(child.get(), nullptr));
      break;
    }
  }
  signature += separator;
  if (Ref focused(window_el ? focused_element(window_el) : nullptr); focused.get()) {
    std::string role = element_role(focused.get());
    signature += role + label_of(focused.get(), role);
  }
  signature += separator;
  if (pressed) {
    signature += element_role(pressed) + separator + take_text(atspi_accessible_get_name(pressed, nullptr)) +
                 separator + element_value(pressed).value_or("") + separator +
                 (is_checkable(pressed) ? (has_state(pressed, ATSPI_STATE_CHECKED) ? "1" : "0") : "") +
                 separator +
                 (has_state(pressed, ATSPI_STATE_SELECTABLE) ? (has_state(pressed, ATSPI_STATE_SELECTED) ? "1" : "0")
                                                             : "");
    Ref parent(atspi_accessible_get_parent(pressed, nullptr));
    gint count = parent.get() ? std::min(atspi_accessible_get_child_count(parent.get(), nullptr), 64) : 0;
    for (gint i = 0; i < count; ++i) {
      Ref sibling(atspi_accessible_get_child_at_index(parent.get(), i, nullptr));
      if (sibling.get() && sibling.get() != pressed)
        signature += separator + take_text(atspi_accessible_get_name(sibling.get(), nullptr));
    }
  }
  return signature;
}

std::string name_or_description(AtspiAccessible* element) {
  std::string title = take_text(atspi_accessible_get_name(element, nullptr));
  if (!title.empty()) return title;
  return take_text(atspi_accessible_get_description(element, nullptr));
}

// Focuses a text field; only the window that holds the keyboard can give
// one of its fields the focus.
bool focus_field(const Target& target, AtspiAccessible* window_el, AtspiAccessible* element) {
  if (!holds_input_focus(target))
    fail("「" + target.app->info.name +
         "」不在前台：Linux 上只有前台窗口能获得输入焦点。需要输入时先用 computer_open（foreground=true）把它切到前台");
  AtspiComponent* component = atspi_accessible_get_component_iface(element);
  if (component) {
    atspi_component_grab_focus(component, nullptr);
    g_object_unref(component);
  }
  pause(80ms);
  Ref focused(focused_element(window_el));
  return focused.get() == element;
}

json cua_window() { return window_json(*run_state().action_window); }

[[noreturn]] void cua_plan(const Target& target, json plan) {
  done("", {{"cua", std::move(plan)}, {"pid", target.app->info.pid}, {"window", cua_window()}});
}

// A coordinate click: only where the target's window is the topmost one
// at the point and the app is in front; the pointer is put back.
[[noreturn]] void coordinate_click(const Target& target, Point point, bool right, int count, bool cua,
                                   const std::string& answer) {
  require_current_point(target, point);
  std::optional<XClient> topmost = topmost_client_at(target.display, point.x, point.y);
  if (!is_front(target) || !topmost || topmost->info.id != target.window.id)
    fail("这个落点无法通过辅助功能在后台点击。请先尝试界面元素；必须用坐标时，由用户确认将目标 App 切到前台");
  if (cua)
    cua_plan(target, {{"x", point.x - target.window.bounds.x},
                      {"y", point.y - target.window.bounds.y},
                      {"button", right ? "right" : "left"},
                      {"count", count}});
  if (!xtest_available(target.display)) fail("系统无法创建目标窗口的鼠标事件");
  if (!is_front(target)) fail("目标 App 已不在前台，取消坐标点击");
  pointer_click(target.display, static_cast<int>(std::lround(point.x)), static_cast<int>(std::lround(point.y)),
                right ? 3 : 1, count, [&] {
                  require_current_point(target, point);
                  if (!is_front(target)) fail("目标 App 已不在前台，停止剩余坐标点击");
                });
  done(answer, {{"verified", false}});
}

double rect_distance(const Rect& rect, Point point) {
  double dx = std::max({rect.x - point.x, 0.0, point.x - (rect.x + rect.w)});
  double dy = std::max({rect.y - point.y, 0.0, point.y - (rect.y + rect.h)});
  return std::hypot(dx, dy);
}

bool contains(const Rect& rect, Point point, double grow = 0) {
  return point.x >= rect.x - grow && point.y >= rect.y - grow && point.x <= rect.x + rect.w + grow &&
         point.y <= rect.y + rect.h + grow;
}

// snapOK: not in a web area, smaller than a quarter of the window, enabled,
// containing the point (grown by 1) when one is given, pressable.
bool snap_ok(const Target& target, AtspiAccessible* element, const std::string& role, std::optional<Point> point) {
  if (in_web_area(element)) return false;
  std::optional<Rect> frame = element_frame(element);
  if (!frame || frame->w * frame->h >= target.window.bounds.w * target.window.bounds.h / 4) return false;
  if (!has_state(element, ATSPI_STATE_SENSITIVE)) return false;
  if (point && !contains(*frame, *point, 1)) return false;
  if (is_press_role(role) && !has_press_action(element, role)) return false;
  return true;
}

struct Snap {
  Ref element;
  std::string role;
  int distance = 0;  // screenshot pixels, rounded up
};

std::optional<Snap> exact_snap(const Target& target, AtspiAccessible* window_el, Point point) {
  std::optional<XClient> topmost = topmost_client_at(target.display, point.x, point.y);
  if (!topmost || topmost->pid != target.app->info.pid) return std::nullopt;
  // The deepest element at the point.
  Ref deepest(static_cast<AtspiAccessible*>(g_object_ref(window_el)));
  for (int depth = 0; depth < 30; ++depth) {
    AtspiComponent* component = atspi_accessible_get_component_iface(deepest.get());
    if (!component) break;
    AtspiAccessible* inner = atspi_component_get_accessible_at_point(
        component, static_cast<gint>(point.x), static_cast<gint>(point.y), ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref(component);
    if (!inner || inner == deepest.get()) {
      if (inner) g_object_unref(inner);
      break;
    }
    deepest = Ref(inner);
  }
  Ref current(static_cast<AtspiAccessible*>(g_object_ref(deepest.get())));
  for (int depth = 0; current.get() && current.get() != window_el && depth < 64; ++depth) {
    std::string role = element_role(current.get());
    if ((is_press_role(role) || is_snap_focus_role(role)) && snap_ok(target, current.get(), role, point))
      return Snap{std::move(current), role, 0};
    current = Ref(atspi_accessible_get_parent(current.get(), nullptr));
  }
  Snap smallest;
  double smallest_area = -1;
  walk(window_el, [&](AtspiAccessible* element, const std::string&, int) {
    std::string role = element_role(element);
    if (!is_press_role(role) && !is_snap_focus_role(role)) return true;
    std::optional<Rect> frame = element_frame(element);
    if (!frame || !contains(*frame, point) || !snap_ok(target, element, role, point)) return true;
    double area = frame->w * frame->h;
    if (smallest_area < 0 || area < smallest_area) {
      smallest_area = area;
      smallest = Snap{Ref(static_cast<AtspiAccessible*>(g_object_ref(element))), role, 0};
    }
    return true;
  });
  if (smallest.element.get()) return smallest;
  return std::nullopt;
}

std::optional<Snap> near_snap(const Target& target, AtspiAccessible* window_el, Point point) {
  double scale = scale_for(target.window.bounds.w);
  double reach = kSnapNear / scale;
  struct Candidate {
    Ref element;
    std::string role;
    Rect frame;
    double distance;
  };
  std::vector<Candidate> candidates;
  bool point_inside = false;
  walk(window_el, [&](AtspiAccessible* element, const std::string&, int) {
    std::string role = element_role(element);
    if (!is_press_role(role) && !is_snap_focus_role(role)) return true;
    std::optional<Rect> frame = element_frame(element);
    if (!frame) return true;
    double distance = rect_distance(*frame, point);
    if (distance > reach) return true;
    if (distance == 0) point_inside = true;
    candidates.push_back({Ref(static_cast<AtspiAccessible*>(g_object_ref(element))), role, *frame, distance});
    return true;
  });
  if (point_inside || candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  if (candidates.size() > 1 && candidates[1].distance - candidates[0].distance < 4 / scale) return std::nullopt;
  Candidate& nearest = candidates.front();
  if (!snap_ok(target, nearest.element.get(), nearest.role, std::nullopt)) return std::nullopt;
  Point clamped{std::clamp(point.x, nearest.frame.x + 1, nearest.frame.x + nearest.frame.w - 1),
                std::clamp(point.y, nearest.frame.y + 1, nearest.frame.y + nearest.frame.h - 1)};
  Ref ancestor(atspi_accessible_get_parent(nearest.element.get(), nullptr));
  for (int depth = 0; ancestor.get() && depth < 40; ++depth) {
    if (atspi_accessible_get_role(ancestor.get(), nullptr) == ATSPI_ROLE_SCROLL_PANE) {
      std::optional<Rect> area = element_frame(ancestor.get());
      if (area && !contains(*area, clamped)) return std::nullopt;
      break;
    }
    ancestor = Ref(atspi_accessible_get_parent(ancestor.get(), nullptr));
  }
  return Snap{std::move(nearest.element), nearest.role, static_cast<int>(std::ceil(nearest.distance * scale))};
}

std::string pressed_text(bool changed) {
  return changed ? "，界面已变化" : "；按钮本身和焦点没变，结果请看操作后的界面";
}

}  // namespace

void command_click(const Args& args) {
  Target target = choose_target(args);
  const std::string& name = target.app->info.name;
  bool has_element = args.has("element");
  if (!has_element) {
    auto x = args.number("shot-x"), y = args.number("shot-y"), w = args.number("shot-w"), h = args.number("shot-h");
    if (x && y && w && h)
      if (auto error = observed_bounds_error({*x, *y, *w, *h}, target.window.bounds)) fail(*error);
  }
  bool right = args.get("button") == "right";
  long long count = 1;
  if (args.has("count")) {
    std::optional<long long> parsed = args.integer("count");
    if (!parsed || *parsed < 1 || *parsed > 3) fail("点击次数必须在 1 到 3 之间");
    count = *parsed;
  }
  bool single_left = !right && count == 1;
  bool cua = args.has("cua");

  if (has_element) {
    Ref window_el = window_element(target);
    if (!window_el.get()) fail("读取不到「" + name + "」的窗口，请重新读取界面元素");
    std::optional<std::string> expect_role;
    if (args.has("expect-role")) expect_role = args.get("expect-role");
    Resolved found = resolve_expected(window_el.get(), args.get("element"), expect_role, args.get("expect-label"));
    Ref element(found.element);
    std::string role = element_role(element.get());
    std::string title = name_or_description(element.get());
    std::string description = (title.empty() ? "" : "「" + title + "」") + found.note;
    if (single_left) {
      if (is_writable_role(role) || role == "AXSecureTextField") {
        if (focus_field(target, window_el.get(), element.get()))
          done("已把焦点放到 " + short_role(role) + " " + description + "（后台操作）");
      } else {
        std::string before = window_signature(target, window_el.get(), element.get());
        if (press_element(element.get(), role)) {
          pause(150ms);
          bool changed = window_signature(target, window_el.get(), element.get()) != before;
          if (changed) done("已按下 " + short_role(role) + " " + description + "（后台操作，界面已变化）", {{"changed", true}});
          done("已按下 " + short_role(role) + " " + description + "（后台操作；按钮本身和焦点没变，结果请看操作后的界面）",
               {{"changed", false}});
        }
      }
    }
    std::optional<Rect> frame = element_frame(element.get());
    if (!frame) fail("元素 " + args.get("element") + " 没有位置信息，无法点击");
    coordinate_click(target, {frame->x + frame->w / 2, frame->y + frame->h / 2}, right, static_cast<int>(count), cua,
                     "已向目标窗口投递鼠标事件：" + description + "，请核对操作后的界面");
  }

  std::optional<double> x = args.number("x"), y = args.number("y");
  if (!x || !y) fail("需要坐标 x、y（截图像素），或 element（界面元素路径）");
  PixelSize size = shot_size(target.window.bounds);
  double scale = scale_for(target.window.bounds.w);
  if (*x < 0 || *y < 0 || *x >= scale * target.window.bounds.w || *y >= scale * target.window.bounds.h)
    fail("坐标 (" + std::to_string(static_cast<long long>(std::trunc(std::clamp(*x, -1e15, 1e15)))) + "," +
         std::to_string(static_cast<long long>(std::trunc(std::clamp(*y, -1e15, 1e15)))) + ") 超出窗口截图范围（" +
         std::to_string(size.width) + "×" + std::to_string(size.height) + "）");
  Point point = to_screen({*x, *y}, target.window.bounds);
  if (single_left) {
    Ref window_el = window_element(target);
    std::optional<Snap> snap;
    if (window_el.get()) {
      snap = exact_snap(target, window_el.get(), point);
      if (!snap) snap = near_snap(target, window_el.get(), point);
    }
    if (snap) {
      AtspiAccessible* element = snap->element.get();
      std::string description = short_role(snap->role) + "「" + clean(label_of(element, snap->role), 40) + "」" +
                                (snap->distance >= 1 ? "（距点击点 " + std::to_string(snap->distance) + " 像素）" : "");
      json extras = {{"snapped", true}, {"distance", snap->distance}};
      if (is_snap_focus_role(snap->role)) {
        if (focus_field(target, window_el.get(), element)) {
          extras["changed"] = true;
          done("已吸附到 " + description + "，把焦点放到它上面（后台操作）", extras);
        }
      } else {
        std::string before = window_signature(target, window_el.get(), element);
        if (press_element(element, snap->role)) {
          pause(150ms);
          bool changed = window_signature(target, window_el.get(), element) != before;
          extras["changed"] = changed;
          done("已吸附到 " + description + " 并按下（后台操作" + pressed_text(changed) + "）", extras);
        }
      }
    }
  }
  coordinate_click(target, point, right, static_cast<int>(count), cua,
                   "已向目标窗口投递 (" + std::to_string(static_cast<long long>(*x)) + "," +
                       std::to_string(static_cast<long long>(*y)) + ") 的鼠标事件，请核对操作后的界面");
}

namespace {

std::size_t utf16_units(char32_t scalar) { return scalar >= 0x10000 ? 2 : 1; }

std::vector<char32_t> scalars(const std::string& text) {
  std::vector<char32_t> result;
  for (const char* p = text.c_str(); *p;) {
    gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;
      continue;
    }
    result.push_back(c);
    p = g_utf8_next_char(p);
  }
  return result;
}

struct Selection {
  long start;
  long end;
};

std::optional<Selection> selection_of(AtspiAccessible* element) {
  AtspiText* text = atspi_accessible_get_text_iface(element);
  if (!text) return std::nullopt;
  std::optional<Selection> range;
  if (atspi_text_get_n_selections(text, nullptr) > 0) {
    AtspiRange* selected = atspi_text_get_selection(text, 0, nullptr);
    if (selected) {
      range = Selection{std::min(selected->start_offset, selected->end_offset),
                        std::max(selected->start_offset, selected->end_offset)};
      g_free(selected);
    }
  }
  if (!range) {
    gint caret = atspi_text_get_caret_offset(text, nullptr);
    if (caret >= 0) range = Selection{caret, caret};
  }
  g_object_unref(text);
  return range;
}

// Replaces the selection (or inserts at the caret) through EditableText
// and reads the value back. nullopt: the text could not be set.
std::optional<bool> insert_background(AtspiAccessible* element, const std::string& inserted) {
  std::optional<std::string> old_value = text_contents(element);
  std::optional<Selection> range = selection_of(element);
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(element);
  if (!editable || !old_value) {
    if (editable) g_object_unref(editable);
    return std::nullopt;
  }
  long start = range ? range->start : static_cast<long>(code_points(*old_value));
  long end = range ? range->end : start;
  bool ok = true;
  if (end > start) ok = atspi_editable_text_delete_text(editable, static_cast<gint>(start), static_cast<gint>(end), nullptr);
  // The length is in bytes of UTF-8, the position in characters.
  if (ok)
    ok = atspi_editable_text_insert_text(editable, static_cast<gint>(start), inserted.c_str(),
                                         static_cast<gint>(inserted.size()), nullptr);
  g_object_unref(editable);
  if (!ok) return std::nullopt;
  pause(60ms);
  if (!range) return false;
  std::optional<std::string> new_value = text_contents(element);
  std::string expected = cut(*old_value, static_cast<std::size_t>(start)) + inserted +
                         old_value->substr(cut(*old_value, static_cast<std::size_t>(end)).size());
  return new_value && *new_value == expected;
}

}  // namespace

void command_type(const Args& args) {
  Target target = choose_target(args);
  if (!args.has("text")) fail("缺少 text");
  std::string text = args.get("text");
  Ref window_el = window_element(target);
  Ref focused(window_el.get() ? focused_element(window_el.get()) : nullptr);
  if (!focused.get()) fail("目标窗口没有可确认的输入焦点，请先在该窗口定位并点击输入框");
  std::string role = element_role(focused.get());
  if (role == "AXSecureTextField") fail("当前焦点在密码输入框，岚舟不会代为输入");
  if (text.empty()) done("没有需要输入的文字");
  Ref editable = background_editable(target, focused.get());
  if (args.has("position")) {
    std::string position = args.get("position");
    if (position != "end" && position != "start") fail("position 只能是 end（文末）或 start（开头）");
    if (!editable.get()) fail("无法在后台定位输入框的文字开头或末尾");
    AtspiText* text_iface = atspi_accessible_get_text_iface(editable.get());
    gint target_offset = position == "end" ? atspi_text_get_character_count(text_iface, nullptr) : 0;
    atspi_text_set_caret_offset(text_iface, target_offset, nullptr);
    pause(20ms);
    gint caret = atspi_text_get_caret_offset(text_iface, nullptr);
    g_object_unref(text_iface);
    std::optional<Selection> range = selection_of(editable.get());
    if (caret != target_offset || !range || range->start != range->end) fail("无法在后台确认光标位置");
  }
  bool terminal = is_terminal(*target.app, focused.get());
  if (args.has("cua")) {
    if (is_writable_role(role) || terminal) cua_plan(target, {{"text", text}});
    fail("目标焦点不是可确认的非密码输入区");
  }
  std::size_t characters = code_points(text);
  bool has_feed = text.find('\n') != std::string::npos;
  if (editable.get() && (!has_feed || role == "AXTextArea")) {
    std::optional<bool> verified = insert_background(editable.get(), text);
    if (verified && *verified) done("已在后台输入并核对 " + std::to_string(characters) + " 个字符", {{"verified", true}});
    if (verified) done("辅助功能已接受输入，请核对操作后的文字", {{"verified", false}});
  }
  if (!is_writable_role(role) && !terminal) fail("目标焦点不是可识别的文本输入区，请先定位输入框");

  // Keyboard events: only the window that holds the keyboard receives them.
  bool front_at_start = is_front(target);
  if (!holds_input_focus(target) || !xtest_available(target.display)) fail("系统无法创建目标 App 的文本事件");
  AtspiAccessible* focused_at_start = focused.get();
  auto check_focus = [&] {
    bool front_now = is_front(target);
    if (front_at_start || !front_now) {
      Ref now(focused_element(window_el.get()));
      if (now.get() != focused_at_start || element_role(now.get()) == "AXSecureTextField")
        fail("输入时焦点已改变，已停止发送剩余文字");
    } else {
      fail("目标 App 输入后成为前台，已停止发送剩余文字");
    }
  };
  std::vector<char32_t> pending;
  std::size_t pending_units = 0;
  auto flush = [&] {
    if (pending.empty()) return;
    check_focus();
    for (char32_t scalar : pending) type_scalar(target.display, scalar);
    pending.clear();
    pending_units = 0;
  };
  KeyCombo return_key = *parse_combo("return");
  for (char32_t scalar : scalars(text)) {
    if (scalar == '\n') {
      flush();
      check_focus();
      press_combo(target.display, return_key);
      continue;
    }
    if (pending_units + utf16_units(scalar) > 16) flush();
    pending.push_back(scalar);
    pending_units += utf16_units(scalar);
  }
  flush();
  if (!front_at_start && is_front(target)) fail("目标 App 输入后成为前台，请核对输入结果");
  done("已向目标 App 投递 " + std::to_string(characters) + " 个字符，请核对操作后的界面", {{"verified", false}});
}

namespace {

// The accelerator of a menu item's key binding ("mnemonic;path;accel"):
// the letter when it is Control alone ("<Primary>s", "<Control>s").
std::string control_accelerator(AtspiAccessible* item) {
  AtspiAction* action = atspi_accessible_get_action_iface(item);
  if (!action) return "";
  std::string binding = take_text(atspi_action_get_key_binding(action, 0, nullptr));
  g_object_unref(action);
  std::size_t semicolon = binding.rfind(';');
  std::string accel = semicolon == std::string::npos ? binding : binding.substr(semicolon + 1);
  for (const char* prefix : {"<Primary>", "<Control>", "<Ctrl>", "<Ctl>"}) {
    if (!accel.starts_with(prefix)) continue;
    std::string rest = accel.substr(std::string(prefix).size());
    if (rest.size() == 1) return fold(rest);
  }
  return "";
}

// Presses the enabled menu item whose shortcut is Control + `letter`.
bool press_menu_shortcut(AtspiAccessible* window_el, const std::string& letter) {
  Ref menu_bar;
  walk(window_el, [&](AtspiAccessible* element, const std::string&, int) {
    if (atspi_accessible_get_role(element, nullptr) != ATSPI_ROLE_MENU_BAR) return true;
    menu_bar = Ref(static_cast<AtspiAccessible*>(g_object_ref(element)));
    return false;
  });
  if (!menu_bar.get()) return false;
  Ref item;
  int visited = 0;
  walk(menu_bar.get(), [&](AtspiAccessible* element, const std::string&, int) {
    if (++visited > 2000) return false;
    AtspiRole role = atspi_accessible_get_role(element, nullptr);
    if (role != ATSPI_ROLE_MENU_ITEM && role != ATSPI_ROLE_CHECK_MENU_ITEM && role != ATSPI_ROLE_RADIO_MENU_ITEM)
      return true;
    if (!has_state(element, ATSPI_STATE_SENSITIVE) || control_accelerator(element) != letter) return true;
    item = Ref(static_cast<AtspiAccessible*>(g_object_ref(element)));
    return false;
  });
  return item.get() && press_element(item.get(), "AXMenuItem");
}

// Deletes the composed character before the caret (or the selection)
// through EditableText; nullopt when it cannot.
std::optional<bool> delete_background(AtspiAccessible* element) {
  std::optional<std::string> value = text_contents(element);
  std::optional<Selection> range = selection_of(element);
  if (!value || !range) return std::nullopt;
  long start = range->start, end = range->end;
  if (start == end) {
    if (start == 0) return true;
    start = static_cast<long>(composed_start(*value, static_cast<std::size_t>(start)));
  }
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(element);
  if (!editable) return std::nullopt;
  bool ok = atspi_editable_text_delete_text(editable, static_cast<gint>(start), static_cast<gint>(end), nullptr);
  g_object_unref(editable);
  if (!ok) return std::nullopt;
  pause(40ms);
  return text_contents(element) != value;
}

}  // namespace

void command_key(const Args& args) {
  Target target = choose_target(args);
  std::vector<std::string> texts = split_keys(args.get("keys"));
  if (texts.empty()) fail("缺少有效按键");
  std::vector<KeyCombo> combos;
  for (const std::string& text : texts) {
    std::optional<KeyCombo> combo = parse_combo(text);
    if (!combo)
      fail("不认识的按键：" + text +
           "。支持字母数字、return、tab、space、delete、escape、方向键、home/end、pageup/pagedown、f1–f19、音量键，修饰键 "
           "cmd/shift/option/ctrl/fn");
    combos.push_back(*combo);
  }
  bool cua = args.has("cua");
  if (cua && combos.size() > 1) cua_plan(target, {{"keys", texts}});
  Ref window_el = window_element(target);
  bool front_at_start = is_front(target);
  std::vector<std::string> processed;
  bool all_verified = true;
  for (const KeyCombo& combo : combos) {
    std::string prefix = processed.empty() ? "" : "已处理 " + join(processed, ", ") + "；";
    if (!window_has_focus(target)) fail(prefix + "无法确认目标窗口持有该 App 的焦点，已停止发送剩余按键");
    Ref focused(window_el.get() ? focused_element(window_el.get()) : nullptr);
    if (combo.key == "v" && (combo.modifiers & kControl) &&
        (!focused.get() || element_role(focused.get()) == "AXSecureTextField"))
      fail(prefix + "无法确认粘贴目标为该窗口的非密码输入框");
    if (cua) {
      json modifiers = json::array();
      for (const std::string& name : combo.modifier_names)
        if (std::string mapped = plan_modifier(name); !mapped.empty()) modifiers.push_back(mapped);
      cua_plan(target, {{"key", combo.key}, {"modifiers", modifiers}});
    }
    bool command_letter = combo.modifiers == kControl && combo.key.size() == 1;
    Ref editable = background_editable(target, focused.get());
    bool verified = false;
    bool handled = false;
    if (command_letter && window_el.get() && press_menu_shortcut(window_el.get(), combo.key)) {
      handled = verified = true;
    } else if ((combo.key == "delete" || combo.key == "backspace") && combo.modifiers == 0 && editable.get()) {
      if (std::optional<bool> deleted = delete_background(editable.get())) handled = true, verified = *deleted;
    } else if ((combo.key == "return" || combo.key == "enter") && combo.modifiers == 0 && editable.get() &&
               element_role(editable.get()) == "AXTextArea") {
      if (std::optional<bool> inserted = insert_background(editable.get(), "\n")) handled = true, verified = *inserted;
    }
    if (!handled) {
      if (!holds_input_focus(target) || !xtest_available(target.display))
        fail(prefix + "「" + target.app->info.name + "」不在前台，Linux 上无法在后台发送按键「" + combo.text +
             "」。可以用 cmd+字母 菜单快捷键，或先把它切到前台");
      press_combo(target.display, combo);
    }
    all_verified = all_verified && verified;
    processed.push_back(combo.text);
    pause(60ms);
    if (!front_at_start && is_front(target))
      fail("目标 App 处理 " + join(processed, ", ") + " 后成为前台，已停止后续按键");
  }
  done("已在后台处理 " + args.get("keys") + (all_verified ? "" : "，请核对操作后的界面"), {{"verified", all_verified}});
}

namespace {

// The smallest scroll pane of the window whose frame holds the point.
Ref scroll_area_at(AtspiAccessible* window_el, Point point) {
  Ref smallest;
  double smallest_area = -1;
  walk(window_el, [&](AtspiAccessible* element, const std::string&, int) {
    if (atspi_accessible_get_role(element, nullptr) != ATSPI_ROLE_SCROLL_PANE) return true;
    std::optional<Rect> frame = element_frame(element);
    if (!frame || !contains(*frame, point)) return true;
    double area = frame->w * frame->h;
    if (smallest_area < 0 || area < smallest_area) {
      smallest_area = area;
      smallest = Ref(static_cast<AtspiAccessible*>(g_object_ref(element)));
    }
    return true;
  });
  return smallest;
}

Ref vertical_scroll_bar(AtspiAccessible* area) {
  gint count = atspi_accessible_get_child_count(area, nullptr);
  for (gint i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(area, i, nullptr));
    if (child.get() && atspi_accessible_get_role(child.get(), nullptr) == ATSPI_ROLE_SCROLL_BAR &&
        has_state(child.get(), ATSPI_STATE_VERTICAL))
      return child;
  }
  return Ref();
}

Ref first_text_area(AtspiAccessible* element) {
  if (element_role(element) == "AXTextArea") return Ref(static_cast<AtspiAccessible*>(g_object_ref(element)));
  Ref found;
  walk(element, [&](AtspiAccessible* child, const std::string&, int) {
    if (element_role(child) != "AXTextArea") return true;
    found = Ref(static_cast<AtspiAccessible*>(g_object_ref(child)));
    return false;
  });
  return found;
}

std::string summary_of(AtspiAccessible* area, const WinInfo& window) {
  if (!area) return "";
  Ref text = first_text_area(area);
  if (!text.get()) return "";
  std::optional<std::string> summary = visible_summary(text.get(), window);
  return summary ? "；" + *summary : "";
}

struct BarMove {
  bool set = false;      // the value was accepted
  bool reached = false;  // and reads back as asked
};

// Moves the scroll bar's value to `wanted` (clamped) and reads it back.
BarMove move_bar(AtspiAccessible* bar, const std::function<double(double, double, double, double)>& target_of) {
  AtspiValue* value = atspi_accessible_get_value_iface(bar);
  if (!value) return {};
  double minimum = atspi_value_get_minimum_value(value, nullptr);
  double maximum = atspi_value_get_maximum_value(value, nullptr);
  double current = atspi_value_get_current_value(value, nullptr);
  double step = atspi_value_get_minimum_increment(value, nullptr);
  double wanted = std::clamp(target_of(minimum, maximum, current, step), minimum, maximum);
  BarMove move;
  move.set = atspi_value_set_current_value(value, wanted, nullptr);
  if (move.set) {
    pause(150ms);
    double now = atspi_value_get_current_value(value, nullptr);
    move.reached = std::abs(now - wanted) <= 0.001 * std::max(1.0, maximum - minimum);
  }
  g_object_unref(value);
  return move;
}

}  // namespace

void command_scroll(const Args& args) {
  Target target = choose_target(args);
  if ((args.has("x") && !args.number("x")) || (args.has("y") && !args.number("y"))) fail("滚动坐标必须是有限的数字");
  if (args.has("x")) {
    auto x = args.number("shot-x"), y = args.number("shot-y"), w = args.number("shot-w"), h = args.number("shot-h");
    if (x && y && w && h)
      if (auto error = observed_bounds_error({*x, *y, *w, *h}, target.window.bounds)) fail(*error);
  }
  PixelSize size = shot_size(target.window.bounds);
  Point shot_point{args.number("x").value_or(size.width / 2.0), args.number("y").value_or(size.height / 2.0)};
  Point point = to_screen(shot_point, target.window.bounds);
  require_current_point(target, point);
  Ref window_el = window_element(target);
  Ref area = window_el.get() ? scroll_area_at(window_el.get(), point) : Ref();
  Ref bar = area.get() ? vertical_scroll_bar(area.get()) : Ref();

  bool down = true;
  int steps = 0;
  std::string to;
  if (args.has("to")) {
    to = args.get("to");
    if (to != "bottom" && to != "top") fail("to 只能是 bottom（滚到底）或 top（滚到顶）");
    down = to == "bottom";
    if (bar.get()) {
      BarMove move = move_bar(bar.get(), [&](double minimum, double maximum, double, double) {
        return down ? maximum : minimum;
      });
      if (move.set) {
        std::string summary = summary_of(area.get(), target.window);
        if (move.reached) done(std::string("已在后台滚到") + (down ? "底部" : "顶部") + summary, {{"verified", true}});
        done("已设置滚动条，请核对操作后的界面" + summary, {{"verified", false}});
      }
    }
    steps = 60;
  } else {
    long long dy = 5;
    if (args.has("dy")) {
      std::optional<long long> parsed = args.integer("dy");
      if (!parsed || *parsed < -60 || *parsed > 60) fail("dy 必须是 -60 到 60 之间的整数");
      dy = *parsed;
    }
    down = dy > 0;
    steps = static_cast<int>(std::llabs(dy));
    if (steps > 0 && bar.get()) {
      // Three lines a step, each line the bar's smallest increment.
      BarMove move = move_bar(bar.get(), [&](double, double, double current, double step) {
        return current + static_cast<double>(dy) * 3 * (step > 0 ? step : 1);
      });
      if (move.set) {
        std::string summary = summary_of(area.get(), target.window);
        done("已在后台滚动 " + std::to_string(steps) + " 步（每步 3 行，" + (down ? "向下" : "向上") + "）" + summary,
             {{"verified", move.reached}});
      }
    }
  }
  if (args.has("cua") && steps > 0)
    cua_plan(target, {{"x", point.x - target.window.bounds.x},
                      {"y", point.y - target.window.bounds.y},
                      {"direction", down ? "down" : "up"},
                      {"by", to.empty() ? "line" : "page"},
                      {"amount", std::min(steps, 50)}});
  // Wheel steps reach only the topmost window at the point of the app in
  // front.
  std::optional<XClient> topmost = topmost_client_at(target.display, point.x, point.y);
  if (steps > 0 && (!is_front(target) || !topmost || topmost->info.id != target.window.id ||
                    !xtest_available(target.display)))
    fail("「" + target.app->info.name + "」不在前台，这里没有可在后台设置的滚动条");
  if (steps == 0)
    done("已向目标窗口投递 0 次滚轮事件，请核对操作后的界面" + summary_of(area.get(), target.window),
         {{"verified", false}});
  bool front_at_start = is_front(target);
  // A wheel step scrolls about three lines; `to` asks for ten a step.
  int repeat = to.empty() ? 1 : 3;
  pointer_wheel(target.display, static_cast<int>(std::lround(point.x)), static_cast<int>(std::lround(point.y)), down,
                steps * repeat, [&] {
                  require_current_point(target, point);
                  if (!front_at_start && is_front(target)) fail("目标 App 滚动后成为前台，已停止后续滚动");
                });
  done("已向目标窗口投递 " + std::to_string(steps) + " 次滚轮事件，请核对操作后的界面" +
           summary_of(area.get(), target.window),
       {{"verified", false}});
}

}  // namespace talvi_computer
