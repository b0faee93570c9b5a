// The helper's one answer: exactly one JSON object and a line feed on
// standard output, then the process ends (status 0 when `ok` is true, else
// 1). Every path of a command ends through one of these functions.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model.h"

namespace talvi_computer {

// What the run has done to the foreground and which window it acted on.
// One per process; only the main thread touches it.
struct RunState {
  bool did_foreground = false;
  std::optional<pid_t> raised_pid;
  std::optional<pid_t> previous_pid;
  std::string previous_name;  // localized name of previous_pid's app, or empty
  std::optional<WinInfo> action_window;
};

RunState& run_state();

nlohmann::json window_json(const WinInfo& window);

// The success object of `done`: ok, text, mode, window, raised_id and
// raised_from from the run state, then the extras (which win).
nlohmann::json done_object(const RunState& state, const std::string& text, const nlohmann::json& extras);

// One output line for `object`: invalid UTF-8 in any text becomes U+FFFD;
// when it still cannot be written, the encoding failure object.
std::string answer_line(const nlohmann::json& object);

// Runs `undo` (last registered first) just before the answer is written,
// on every path: what a command changed for its own work (a remapped key,
// a moved pointer) is put back even when it fails.
void at_answer(std::function<void()> undo);

[[noreturn]] void done(const std::string& text, const nlohmann::json& extras = nlohmann::json::object());
[[noreturn]] void fail(const std::string& message);
// Writes `object` as it is (status, request, front, resolve, locate).
[[noreturn]] void answer(const nlohmann::json& object);

}  // namespace talvi_computer
