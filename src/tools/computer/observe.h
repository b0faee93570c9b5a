// What the model last observed of an application window, and the texts made
// from the helper's observations: the element comparison after an action,
// the text recognition lines for a model that does not take images, the
// action receipt, and the reading of the tool arguments. Everything here but
// the store is pure.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace talvi::computer {

// The target window's frame in screen points at the last answer that
// reported one.
struct WindowObservation {
  double x = 0, y = 0, w = 0, h = 0;
  std::optional<std::uint64_t> id;  // the window number
};

struct ObservedElement {
  std::string path, role, label, value, state, line;
};

// The element list of the last `ui` answer for one key.
struct ElementObservation {
  std::string heading;  // the first line of the answer's text
  double width = 0, height = 0;  // the window's size
  bool truncated = false;
  bool filtered = false;  // listed through a query: a part of the window
  std::vector<ObservedElement> elements;
};

// The window frame of an answer: its `window` object when `x`, `y`, `w` and
// `h` are numbers (`id` when it is a non-negative integer).
std::optional<WindowObservation> window_of(const Json& answer);

// The element list of a `ui` answer.
ElementObservation elements_of(const Json& answer, bool filtered);

// The key of one observation: ["{identity}", "{app}", "{window}"] as text.
std::string observation_key(const std::string& identity, const std::string& app, const std::string& window);

// What the model last saw, per key, for the whole process; records are
// replaced per key and never cleared. Thread-safe: every member takes mu_.
class ObservationStore {
 public:
  void put_window(const std::string& key, const WindowObservation& window);
  std::optional<WindowObservation> window(const std::string& key) const;
  // A filtered list updates the stored elements with the same path and adds
  // the others; an unfiltered one replaces the record.
  void put_elements(const std::string& key, ElementObservation elements);
  std::optional<ElementObservation> elements(const std::string& key) const;

 private:
  mutable std::mutex mu_;  // guards both maps
  std::map<std::string, WindowObservation> windows_;
  std::map<std::string, ElementObservation> elements_;
};

// The one store of the process.
ObservationStore& observation_store();

// A number in shortest decimal form; an integral value below 2^53 without a
// fraction or exponent ("120", "-3.5", "1e+300").
std::string decimal_text(double value);

// An argument as text: a string trimmed, a number in decimal (an integer as
// an integer, any other number in its shortest form, so 1e300 is "1e+300"
// and reaches the helper's range check), anything else empty.
std::string argument_text(const Json& arguments, const char* name);

// The comparison of a new element list with the previous one, or nothing
// when none can be shown (another window or size, or too much changed).
std::optional<std::string> compare_elements(const ElementObservation& before, const ElementObservation& after);

// The text recognition lines of a screenshot answer for a model that does
// not take images, starting "\n\n画面文字识别…"; empty when the answer has
// no `ocr` array.
std::string ocr_text(const Json& answer);

// "\n[回执] mode=… verified=… changed=… snapped=true distance=…" of an action
// answer, or empty.
std::string receipt_text(const Json& answer);

}  // namespace talvi::computer
