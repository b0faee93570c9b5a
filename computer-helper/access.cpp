#include "access.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "choose.h"
#include "geometry.h"
#include "output.h"
#include "roles.h"
#include "text.h"

namespace talvi_computer {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxVisited = 4000;
constexpr int kMaxDepth = 30;
constexpr std::size_t kMaxElements = 400;
constexpr std::size_t kMaxReadCharacters = 200000;


std::string number_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "";
}

}  // namespace

std::string take_text(gchar* text) {
  if (!text) return "";
  std::string result = valid_utf8(text);
  g_free(text);
  return result;
}

bool has_state(AtspiAccessible* element, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(element);
  if (!states) return false;
  bool present = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return present;
}

bool is_checkable(AtspiAccessible* element) {
  // GTK 3 sets the checkable state on none of its toggles; their roles say it.
  switch (atspi_accessible_get_role(element, nullptr)) {
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return true;
    default:
      return has_state(element, ATSPI_STATE_CHECKABLE);
  }
}

std::optional<std::string> text_contents(AtspiAccessible* element) {
  AtspiText* text = atspi_accessible_get_text_iface(element);
  if (!text) return std::nullopt;
  // An end offset of -1 reads to the end: one round trip instead of two.
  GError* error = nullptr;
  std::optional<std::string> contents = take_text(atspi_text_get_text(text, 0, -1, &error));
  if (error) contents.reset();
  g_clear_error(&error);
  g_object_unref(text);
  return contents;
}

std::optional<std::string> element_value(AtspiAccessible* element) {
  // Check boxes offer an empty Text too; their value is the check.
  std::optional<std::string> text = text_contents(element);
  if (text && !text->empty()) return text;
  if (AtspiValue* value = atspi_accessible_get_value_iface(element)) {
    GError* error = nullptr;
    double current = atspi_value_get_current_value(value, &error);
    g_object_unref(value);
    if (!error) return number_text(current);
    g_clear_error(&error);
  }
  if (is_checkable(element)) return has_state(element, ATSPI_STATE_CHECKED) ? "1" : "0";
  return text;
}

namespace {

std::string placeholder(AtspiAccessible* element) {
  GHashTable* attributes = atspi_accessible_get_attributes(element, nullptr);
  if (!attributes) return "";
  auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, "placeholder-text"));
  std::string text = value ? valid_utf8(value) : "";
  g_hash_table_unref(attributes);
  return text;
}

}  // namespace

std::string label_of(AtspiAccessible* element, const std::string& role) {
  std::vector<std::string> parts;
  if (std::string title = take_text(atspi_accessible_get_name(element, nullptr)); !title.empty()) parts.push_back(title);
  if (std::string description = take_text(atspi_accessible_get_description(element, nullptr)); !description.empty())
    parts.push_back(description);
  // Placeholders exist only on text inputs; asking every element would
  // cost a round trip each.
  if (is_text_input_role(role))
    if (std::string hint = placeholder(element); !hint.empty()) parts.push_back("提示：" + hint);
  return join(parts, " / ");
}

namespace {

std::string window_heading_title(const WinInfo& window) {
  return window.title.empty() ? "" : "「" + window.title + "」";
}

struct WalkItem {
  Ref element;
  std::string path;
  int depth;
};

}  // namespace

void walk(AtspiAccessible* window_element, const WalkVisit& visit) {
  std::vector<WalkItem> stack;
  stack.push_back({Ref(static_cast<AtspiAccessible*>(g_object_ref(window_element))), "0", 0});
  std::size_t visited = 0;
  while (!stack.empty() && visited < kMaxVisited) {
    WalkItem item = std::move(stack.back());
    stack.pop_back();
    ++visited;
    if (!visit(item.element.get(), item.path, item.depth)) return;
    if (item.depth + 1 >= kMaxDepth) continue;
    gint count = atspi_accessible_get_child_count(item.element.get(), nullptr);
    for (gint i = count - 1; i >= 0; --i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(item.element.get(), i, nullptr);
      if (child) stack.push_back({Ref(child), item.path + "." + std::to_string(i), item.depth + 1});
    }
  }
}

std::string element_role(AtspiAccessible* element) {
  AtspiRole role = atspi_accessible_get_role(element, nullptr);
  if (role == ATSPI_ROLE_INVALID) return "";
  gchar* name = atspi_role_get_name(role);
  std::string atspi_name = name ? name : "";
  g_free(name);
  RoleTraits traits;
  if (role == ATSPI_ROLE_COMBO_BOX) traits.editable = has_state(element, ATSPI_STATE_EDITABLE);
  if (role == ATSPI_ROLE_ENTRY) traits.multi_line = has_state(element, ATSPI_STATE_MULTI_LINE);
  if (role == ATSPI_ROLE_TEXT) traits.single_line = has_state(element, ATSPI_STATE_SINGLE_LINE);
  return ax_role(atspi_name, traits);
}

std::string element_label(AtspiAccessible* element) { return label_of(element, element_role(element)); }

std::optional<Rect> element_frame(AtspiAccessible* element) {
  AtspiComponent* component = atspi_accessible_get_component_iface(element);
  if (!component) return std::nullopt;
  GError* error = nullptr;
  AtspiRect* extents = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(component);
  if (!extents) {
    g_clear_error(&error);
    return std::nullopt;
  }
  Rect rect{static_cast<double>(extents->x), static_cast<double>(extents->y), static_cast<double>(extents->width),
            static_cast<double>(extents->height)};
  g_free(extents);
  return rect;
}

AtspiAccessible* ax_window(const RunningApp& app, const WinInfo& window) {
  if (!app.accessible) return nullptr;
  // The window's frame as X sees it: toolkits report either the client
  // area or the window manager's frame around it.
  Rect outer = window.bounds;
  for (const XClient& client : app.clients)
    if (client.info.id == window.id) outer = client.outer;
  auto near = [](const Rect& a, const Rect& b) {
    return std::abs(a.x - b.x) < 4 && std::abs(a.y - b.y) < 4 && std::abs(a.w - b.w) < 8 && std::abs(a.h - b.h) < 8;
  };
  std::vector<Ref> matches;
  gint count = atspi_accessible_get_child_count(app.accessible, nullptr);
  for (gint i = 0; i < count; ++i) {
    Ref candidate(atspi_accessible_get_child_at_index(app.accessible, i, nullptr));
    if (!candidate.get()) continue;
    std::optional<Rect> frame = element_frame(candidate.get());
    if (frame && (near(*frame, window.bounds) || near(*frame, outer))) matches.push_back(std::move(candidate));
  }
  if (matches.size() == 1) return matches.front().release();
  if (matches.size() > 1 && !window.title.empty()) {
    AtspiAccessible* titled = nullptr;
    int same = 0;
    for (const Ref& match : matches)
      if (take_text(atspi_accessible_get_name(match.get(), nullptr)) == window.title) {
        titled = match.get();
        ++same;
      }
    if (same == 1) return static_cast<AtspiAccessible*>(g_object_ref(titled));
  }
  return nullptr;
}

AtspiAccessible* resolve_path(AtspiAccessible* window_element, const std::string& path) {
  std::optional<std::vector<int>> indexes = parse_path(path);
  if (!indexes || !window_element) return nullptr;
  Ref current(static_cast<AtspiAccessible*>(g_object_ref(window_element)));
  for (int index : *indexes) {
    gint count = atspi_accessible_get_child_count(current.get(), nullptr);
    if (index >= count) return nullptr;
    Ref child(atspi_accessible_get_child_at_index(current.get(), index, nullptr));
    if (!child.get()) return nullptr;
    current = std::move(child);
  }
  return current.release();
}

AtspiAccessible* focused_element(AtspiAccessible* window_element) {
  AtspiCollection* collection = atspi_accessible_get_collection_iface(window_element);
  if (!collection) return nullptr;
  AtspiStateSet* states = atspi_state_set_new(nullptr);
  atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
  AtspiMatchRule* rule = atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                                              nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                                              ATSPI_Collection_MATCH_NONE, FALSE);
  GArray* found = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, nullptr);
  AtspiAccessible* element = nullptr;
  if (found && found->len > 0) element = static_cast<AtspiAccessible*>(g_object_ref(g_array_index(found, AtspiAccessible*, 0)));
  if (found) {
    for (guint i = 0; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
    g_array_free(found, TRUE);
  }
  g_object_unref(rule);
  g_object_unref(states);
  g_object_unref(collection);
  return element;
}

UiTree ui_tree(const RunningApp& app, const WinInfo& window, const std::string& query) {
  Ref window_element(ax_window(app, window));
  if (!window_element.get()) fail("读取不到「" + app.info.name + "」的窗口（它可能不支持辅助功能，改用截图）");
  std::string wanted = fold(query);
  double scale = scale_for(window.bounds.w);
  double max_x = std::lround(window.bounds.w * scale) + 1;
  double max_y = std::lround(window.bounds.h * scale) + 1;
  UiTree tree;
  std::vector<std::string> lines;
  walk(window_element.get(), [&](AtspiAccessible* element, const std::string& path, int) {
    std::string role = element_role(element);
    // Elements that can never be listed cost only their role.
    if (role.empty() || !is_interesting_role(role)) return true;
    bool secure = role == "AXSecureTextField";
    std::string label = label_of(element, role);
    std::string value = secure ? "" : element_value(element).value_or("");
    if (label.empty() && value.empty() && is_quiet_role(role)) return true;
    if (!wanted.empty() && fold(role + " " + label + " " + value + " ").find(wanted) == std::string::npos)
      return true;
    std::optional<Rect> frame = element_frame(element);
    if (!frame || frame->w <= 1 || frame->h <= 1) return true;

    std::string line = "[" + path + "] " + short_role(role);
    if (!label.empty()) line += " \"" + clean(label, 60) + "\"";
    if (!value.empty()) line += " 值=\"" + clean(value, role == "AXTextArea" ? 300 : 80) + "\"";
    if (secure) line += "（密码框）";
    Point centre = to_shot({frame->x + frame->w / 2, frame->y + frame->h / 2}, window.bounds);
    if (centre.x >= 0 && centre.x <= max_x && centre.y >= 0 && centre.y <= max_y)
      line += " @(" + std::to_string(static_cast<long long>(centre.x)) + "," +
              std::to_string(static_cast<long long>(centre.y)) + ")";
    else
      line += "（不在窗口可见区域）";
    bool disabled = !has_state(element, ATSPI_STATE_SENSITIVE);
    bool focused = is_text_input_role(role) && has_state(element, ATSPI_STATE_FOCUSED);
    if (disabled) line += "（不可用）";
    if (focused) line += "（焦点）";
    std::string state = std::string(disabled ? "d" : "") + (focused ? "f" : "");
    tree.elements.push_back({{"path", path},
                             {"role", role},
                             {"label", cut(label, 200)},
                             {"value", cut(value, 300)},
                             {"state", state},
                             {"line", line}});
    lines.push_back(line);
    return lines.size() < kMaxElements;
  });
  tree.text = app.info.name + " 窗口" + window_heading_title(window) +
              " 的界面元素（[路径] 类型 \"名称\" 值 @(截图坐标中心)）：";
  if (lines.empty()) {
    tree.text += "\n（没有找到可识别的元素，这个 App 可能不支持辅助功能，请用截图）";
  } else {
    tree.text += "\n" + join(lines, "\n");
    if (lines.size() >= kMaxElements) {
      tree.text += "\n…（元素过多，已截断；可用 query 参数筛选）";
      tree.truncated = true;
    }
  }
  return tree;
}

Resolved resolve_expected(AtspiAccessible* window_element, const std::string& path,
                          const std::optional<std::string>& expect_role, const std::string& expect_label) {
  Ref at_path(resolve_path(window_element, path));
  if (!expect_role) {
    if (at_path.get()) return {at_path.release(), ""};
    fail("找不到元素 " + path + "，界面可能已经变化，请重新读取界面元素");
  }
  std::string found_role, found_label;
  if (at_path.get()) {
    found_role = element_role(at_path.get());
    found_label = label_of(at_path.get(), found_role);
    if (found_role == *expect_role && found_label == expect_label) return {at_path.release(), ""};
  }
  int candidates = 0;
  if (!expect_label.empty()) {
    Ref first;
    std::string first_path;
    walk(window_element, [&](AtspiAccessible* element, const std::string& element_path, int) {
      std::string role = element_role(element);
      if (role != *expect_role || label_of(element, role) != expect_label) return true;
      if (++candidates == 1) {
        first = Ref(static_cast<AtspiAccessible*>(g_object_ref(element)));
        first_path = element_path;
      }
      return candidates < 2;
    });
    if (candidates == 1) return {first.release(), "（路径已从 " + path + " 变为 " + first_path + "，按名称找回）"};
  }
  std::string there = at_path.get() ? "这个路径现在是 " + short_role(found_role) + "「" + found_label + "」"
                                    : std::string("这个路径已不存在");
  std::string multiple = candidates >= 2 ? "；同名元素有多个，无法确定是哪个" : "";
  fail("元素 " + path + " 已经不是上次看到的 " + short_role(*expect_role) + "「" + expect_label + "」（" + there +
       multiple + "）。界面已变化，请重新 computer_ui 读取后再操作");
}

std::optional<std::pair<long, long>> visible_range(AtspiAccessible* element, const WinInfo& window) {
  std::optional<Rect> frame = element_frame(element);
  AtspiText* text = atspi_accessible_get_text_iface(element);
  if (!frame || !text) {
    if (text) g_object_unref(text);
    return std::nullopt;
  }
  double left = std::max(frame->x, window.bounds.x);
  double top = std::max(frame->y, window.bounds.y);
  double right = std::min(frame->x + frame->w, window.bounds.x + window.bounds.w) - 1;
  double bottom = std::min(frame->y + frame->h, window.bounds.y + window.bounds.h) - 1;
  std::optional<std::pair<long, long>> range;
  if (right > left && bottom > top) {
    gint start = atspi_text_get_offset_at_point(text, static_cast<gint>(left), static_cast<gint>(top),
                                                ATSPI_COORD_TYPE_SCREEN, nullptr);
    gint end = atspi_text_get_offset_at_point(text, static_cast<gint>(right), static_cast<gint>(bottom),
                                              ATSPI_COORD_TYPE_SCREEN, nullptr);
    if (start >= 0 && end >= start) range = std::make_pair(static_cast<long>(start), static_cast<long>(end));
  }
  g_object_unref(text);
  return range;
}

std::optional<std::string> visible_summary(AtspiAccessible* element, const WinInfo& window) {
  std::optional<std::string> value = text_contents(element);
  if (!value) return std::nullopt;
  auto range = visible_range(element, window);
  if (!range) return std::nullopt;
  return visible_lines(*value, range->first, range->second);
}

namespace {

AtspiAccessible* read_target(AtspiAccessible* window_element) {
  Ref focused(focused_element(window_element));
  if (focused.get()) {
    std::string role = element_role(focused.get());
    if (is_writable_role(role)) return focused.release();
  }
  Ref largest;
  double largest_area = -1;
  walk(window_element, [&](AtspiAccessible* element, const std::string&, int) {
    if (!is_readable_area_role(element_role(element))) return true;
    std::optional<Rect> frame = element_frame(element);
    double area = frame ? frame->w * frame->h : 0;
    if (area > largest_area) {
      largest_area = area;
      largest = Ref(static_cast<AtspiAccessible*>(g_object_ref(element)));
    }
    return true;
  });
  return largest.release();
}

}  // namespace

void read_command(const RunningApp& app, const WinInfo& window, const std::optional<std::string>& path) {
  Ref window_element(ax_window(app, window));
  Ref target;
  if (window_element.get()) {
    if (path)
      target = Ref(resolve_expected(window_element.get(), *path, std::nullopt, "").element);
    else
      target = Ref(read_target(window_element.get()));
  }
  if (!target.get()) fail("这个窗口里没有找到可读的文本。可以先用 computer_ui 找到文本元素，再用 element 指定");
  std::string role = element_role(target.get());
  if (role == "AXSecureTextField") fail("这是密码框，岚舟不读取密码");
  std::optional<std::string> value = element_value(target.get());
  if (!value) fail("这个元素没有可读的文字（" + short_role(role) + "）");
  std::string label = label_of(target.get(), role);
  std::vector<std::string> lines = text_lines(*value);
  std::string text = app.info.name + " 窗口" + window_heading_title(window) + " 的 " + short_role(role);
  if (!label.empty()) text += "「" + clean(label, 40) + "」";
  text += "：共 " + std::to_string(lines.size()) + " 行、" + std::to_string(code_points(*value)) +
          " 字；最后一个非空行「" + clean(last_non_empty_line(lines), 120) + "」";
  if (auto range = visible_range(target.get(), window))
    if (auto summary = visible_lines(*value, range->first, range->second)) text += "；" + *summary;
  text += "\n\n";
  if (code_points(*value) > kMaxReadCharacters)
    text += cut(*value, kMaxReadCharacters) + "\n…（太长，只给出前 200000 字）";
  else
    text += *value;
  run_state().action_window = window;
  done(text);
}

}  // namespace talvi_computer
