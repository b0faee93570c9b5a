// The element tree of one window through AT-SPI: the element list (`ui`)
// with a path for every element, finding an element again by its path (or
// by role and label), and the text of one text element (`read`).
//
// A path is "0" for the window element and the parent's path, ".", and
// the child's index for a descendant ("0.3.1"). AT-SPI calls that fail or
// time out (3 s) read as empty.
#pragma once

#include <atspi/atspi.h>

#include <functional>
#include <optional>
#include <utility>
#include <string>

#include <nlohmann/json.hpp>

#include "apps.h"
#include "model.h"

namespace talvi_computer {

// Owns one reference to an AT-SPI object.
class Ref {
 public:
  explicit Ref(AtspiAccessible* object = nullptr) : object_(object) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) g_object_unref(object_);
  }
  AtspiAccessible* get() const { return object_; }
  AtspiAccessible* release() { return std::exchange(object_, nullptr); }

 private:
  AtspiAccessible* object_;
};


// The facts of one element that the list and the checks use.
std::string element_role(AtspiAccessible* element);
std::string element_label(AtspiAccessible* element);
std::optional<Rect> element_frame(AtspiAccessible* element);
// Title, description and "提示：" placeholder joined by " / ".
std::string label_of(AtspiAccessible* element, const std::string& role);
bool has_state(AtspiAccessible* element, AtspiStateType state);
// A text that libatspi returned, valid UTF-8, freed.
std::string take_text(gchar* text);
// A check box, toggle, radio button or item, or anything with the
// checkable state.
bool is_checkable(AtspiAccessible* element);
// The Text interface's contents, or nullopt.
std::optional<std::string> text_contents(AtspiAccessible* element);
// Text contents, else the Value, else "1"/"0" when checkable; nullopt
// when the element has none of them.
std::optional<std::string> element_value(AtspiAccessible* element);

// Depth-first, pre-order, children in order, at most 4000 elements and 30
// levels; `visit` gets the element, its path and depth and returns false
// to stop.
using WalkVisit = std::function<bool(AtspiAccessible*, const std::string&, int)>;
void walk(AtspiAccessible* window_element, const WalkVisit& visit);

// The visible character range of a text element: the Text offsets at the
// top-left and bottom-right corners of its part inside the window.
std::optional<std::pair<long, long>> visible_range(AtspiAccessible* element, const WinInfo& window);
// "可见第 …" for a text element, or nullopt.
std::optional<std::string> visible_summary(AtspiAccessible* element, const WinInfo& window);

// The AT-SPI window element of `window`, or nullptr.
AtspiAccessible* ax_window(const RunningApp& app, const WinInfo& window);

// The element at `path` below `window_element`, or nullptr (also for a
// path with a part that is not an integer).
AtspiAccessible* resolve_path(AtspiAccessible* window_element, const std::string& path);

// The focused element inside `window_element`, or nullptr.
AtspiAccessible* focused_element(AtspiAccessible* window_element);

struct UiTree {
  std::string text;
  nlohmann::json elements = nlohmann::json::array();
  bool truncated = false;
};
// `ui`: ends the run with a failure when the window element is missing.
UiTree ui_tree(const RunningApp& app, const WinInfo& window, const std::string& query);

struct Resolved {
  AtspiAccessible* element = nullptr;
  std::string note;
};
// The element at `path`, re-found by role and label when the path now
// points elsewhere; ends the run with a failure when neither finds it.
Resolved resolve_expected(AtspiAccessible* window_element, const std::string& path,
                          const std::optional<std::string>& expect_role, const std::string& expect_label);

// `read`: the full text of one text element; ends the run.
[[noreturn]] void read_command(const RunningApp& app, const WinInfo& window, const std::optional<std::string>& path);

}  // namespace talvi_computer
