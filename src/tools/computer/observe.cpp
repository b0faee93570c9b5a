#include "tools/computer/observe.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"

namespace talvi::computer {

namespace {

constexpr size_t kOcrCharacters = 8000;
constexpr size_t kVanishedLabel = 60;
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
constexpr double kOcrDropBelow = 0.3;
constexpr double kOcrDoubtBelow = 0.6;

std::string string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<double> number_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string identity_of(const ObservedElement& element) { return element.role + '\x01' + element.label; }

// Each identity's first element, in list order.
std::map<std::string, const ObservedElement*> by_identity(const std::vector<ObservedElement>& elements) {
  std::map<std::string, const ObservedElement*> map;
  for (const auto& element : elements) map.emplace(identity_of(element), &element);
  return map;
}

// The store's lock; a failure to take it loses this observation only.
template <class Body>
void with_lock(std::mutex& mu, Body body) {
  try {
    std::lock_guard lock(mu);
    body();
  } catch (const std::system_error&) {
    std::fputs("电脑操作：界面观测记录的锁已损坏，本次观测没有记下\n", stderr);
  }
}

}  // namespace

std::string decimal_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < kExactIntegers)
    return std::to_string(static_cast<long long>(value));
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return {};
  return std::string(buffer, end);
}

std::optional<WindowObservation> window_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto window = answer.find("window");
  if (window == answer.end() || !window->is_object()) return std::nullopt;
  auto x = number_member(*window, "x"), y = number_member(*window, "y");
  auto w = number_member(*window, "w"), h = number_member(*window, "h");
  if (!x || !y || !w || !h) return std::nullopt;
  WindowObservation observed{*x, *y, *w, *h, std::nullopt};
  if (auto id = window->find("id"); id != window->end() && id->is_number_integer() && id->get<std::int64_t>() >= 0)
    observed.id = id->get<std::uint64_t>();
  return observed;
}

ElementObservation elements_of(const Json& answer, bool filtered) {
  ElementObservation observed;
  observed.heading = first_line(string_member(answer, "text"));
  if (auto window = window_of(answer)) {
    observed.width = window->w;
    observed.height = window->h;
  }
  auto truncated = answer.find("truncated");
  observed.truncated = truncated != answer.end() && truncated->is_boolean() && truncated->get<bool>();
  observed.filtered = filtered;
  auto elements = answer.find("elements");
  if (elements == answer.end() || !elements->is_array()) return observed;
  for (const auto& element : *elements) {
    if (!element.is_object()) continue;
    observed.elements.push_back({string_member(element, "path"), string_member(element, "role"),
                                 string_member(element, "label"), string_member(element, "value"),
                                 string_member(element, "state"), string_member(element, "line")});
  }
  return observed;
}

std::string observation_key(const std::string& identity, const std::string& app, const std::string& window) {
  return Json::array({identity, app, window}).dump();
}

void ObservationStore::put_window(const std::string& key, const WindowObservation& window) {
  with_lock(mu_, [&] { windows_[key] = window; });
}

std::optional<WindowObservation> ObservationStore::window(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto found = windows_.find(key);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

void ObservationStore::put_elements(const std::string& key, ElementObservation elements) {
  with_lock(mu_, [&] {
    auto found = elements_.find(key);
    if (!elements.filtered || found == elements_.end()) {
      elements_[key] = std::move(elements);
      return;
    }
    // A query shows part of the window: its elements replace those with the
    // same path; the rest of the earlier list stays as it was seen.
    auto& stored = found->second.elements;
    for (auto& element : elements.elements) {
      bool replaced = false;
      for (auto& old : stored)
        if (old.path == element.path) {
          old = element;
          replaced = true;
          break;
        }
      if (!replaced) stored.push_back(std::move(element));
    }
  });
}

std::optional<ElementObservation> ObservationStore::elements(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto found = elements_.find(key);
  if (found == elements_.end()) return std::nullopt;
  return found->second;
}

ObservationStore& observation_store() {
  static ObservationStore store;
  return store;
}

std::string argument_text(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return {};
  auto found = arguments.find(name);
  if (found == arguments.end()) return {};
  if (found->is_string()) return trim(found->get<std::string>());
  if (found->is_number_unsigned()) return std::to_string(found->get<std::uint64_t>());
  if (found->is_number_integer()) return std::to_string(found->get<std::int64_t>());
  if (found->is_number_float()) return decimal_text(found->get<double>());
  return {};
}

std::optional<std::string> compare_elements(const ElementObservation& before, const ElementObservation& after) {
  if (before.heading != after.heading || before.width != after.width || before.height != after.height)
    return std::nullopt;
  auto old_map = by_identity(before.elements);
  auto new_map = by_identity(after.elements);
  std::vector<const ObservedElement*> added, changed, vanished;
  size_t unchanged = 0;
  for (const auto& element : after.elements) {
    auto identity = identity_of(element);
    if (new_map[identity] != &element) continue;  // a later one of the same identity
    auto old = old_map.find(identity);
    if (old == old_map.end()) added.push_back(&element);
    else if (old->second->path != element.path || old->second->value != element.value ||
             old->second->state != element.state)
      changed.push_back(&element);
    else
      ++unchanged;
  }
  for (const auto& element : before.elements) {
    auto identity = identity_of(element);
    if (old_map[identity] == &element && !new_map.contains(identity)) vanished.push_back(&element);
  }
  size_t differences = added.size() + changed.size() + vanished.size();
  if (std::max(before.elements.size(), after.elements.size()) < 2 * differences) return std::nullopt;

  std::string note = before.truncated || after.truncated ? "（元素较多，本次只观测到前一部分）" : "";
  std::string text = after.heading;
  if (differences == 0) {
    text += "\n与上次读取相比没有变化（共 " + std::to_string(after.elements.size()) + " 个元素）" + note +
            "。动作可能没有生效，或者变化不在元素列表里（可截图确认）";
    return text;
  }
  text += "\n与上次读取相比：新增 " + std::to_string(added.size()) + "、变化 " + std::to_string(changed.size()) +
          "、消失 " + std::to_string(vanished.size()) + "，其余 " + std::to_string(unchanged) +
          " 个元素不变（路径、值都和上次一样）" + note;
  if (!added.empty() || !changed.empty()) {
    text += "\n新增或变化的元素：";
    for (const auto* element : added) text += "\n" + element->line;
    for (const auto* element : changed) text += "\n" + element->line;
  }
  if (!vanished.empty()) {
    text += "\n已消失：";
    for (const auto* element : vanished) {
      std::string role = element->role.starts_with("AX") ? element->role.substr(2) : element->role;
      text += "\n- " + role + " \"" + middle_cut(element->label, kVanishedLabel) + "\"";
    }
  }
  return text;
}

std::string ocr_text(const Json& answer) {
  auto ocr = answer.find("ocr");
  if (ocr == answer.end() || !ocr->is_array()) return {};
  if (ocr->empty()) return "\n\n画面文字识别：没有识别到文字";
  auto size = [&](const char* key) {
    auto value = number_member(answer, key);
    return value ? decimal_text(*value) : std::string("?");
  };
  std::string lines;
  size_t dropped = 0;
  for (const auto& line : *ocr) {
    if (!line.is_object()) continue;
    auto conf = number_member(line, "conf");
    if (conf && *conf < kOcrDropBelow) {
      ++dropped;
      continue;
    }
    double x = number_member(line, "x").value_or(0), y = number_member(line, "y").value_or(0);
    double w = number_member(line, "w").value_or(0), h = number_member(line, "h").value_or(0);
    lines += "- " + string_member(line, "text") + " @(" + decimal_text(std::floor(x + w / 2)) + ", " +
             decimal_text(std::floor(y + h / 2)) + ")" + (conf && *conf < kOcrDoubtBelow ? "（不确定，可能认错）" : "") +
             "\n";
  }
  std::string text = "\n\n画面文字识别（OCR，截图 " + size("width") + "×" + size("height") +
                     "；括号里是文字中心的截图坐标，界面元素列表里没有的目标可以用 computer_click 的 x、y 点击）：\n" +
                     middle_cut(lines, kOcrCharacters);
  if (dropped > 0)
    text += "（另有 " + std::to_string(dropped) + " 行识别可信度太低，多半是图标或乱码，已略去）\n";
  return text;
}

std::string receipt_text(const Json& answer) {
  std::vector<std::string> pieces;
  auto mode = answer.find("mode");
  if (mode != answer.end() && mode->is_string()) pieces.push_back("mode=" + mode->get<std::string>());
  for (const char* key : {"verified", "changed"})
    if (auto value = answer.find(key); value != answer.end() && value->is_boolean())
      pieces.push_back(std::string(key) + "=" + (value->get<bool>() ? "true" : "false"));
  if (auto snapped = answer.find("snapped"); snapped != answer.end() && snapped->is_boolean() && snapped->get<bool>()) {
    auto distance = answer.find("distance");
    std::string shown = distance == answer.end() ? "null"
                        : distance->is_number() ? decimal_text(distance->get<double>())
                                                : distance->dump();
    pieces.push_back("snapped=true distance=" + shown);
  }
  if (pieces.empty() || mode == answer.end() || mode->is_null()) return {};
  std::string text = "\n[回执]";
  for (const auto& piece : pieces) text += " " + piece;
  return text;
}

}  // namespace talvi::computer
