#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace talvi_computer {

using nlohmann::json;

namespace {
const std::string kEncodingFailure = "{\"ok\":false,\"error\":\"输出编码失败\"}\n";
}  // namespace

RunState& run_state() {
  static RunState state;
  return state;
}

json window_json(const WinInfo& window) {
  return {{"id", window.id}, {"x", window.bounds.x}, {"y", window.bounds.y}, {"w", window.bounds.w}, {"h", window.bounds.h}};
}

json done_object(const RunState& state, const std::string& text, const json& extras) {
  json object = {{"ok", true}, {"text", text}, {"mode", state.did_foreground ? "foreground" : "background"}};
  if (state.action_window) object["window"] = window_json(*state.action_window);
  if (state.raised_pid && state.previous_pid) {
    object["raised_id"] = std::to_string(*state.raised_pid);
    object["raised_from"] = {{"id", std::to_string(*state.previous_pid)}, {"name", state.previous_name}};
  }
  if (extras.is_object())
    for (const auto& [key, value] : extras.items()) object[key] = value;
  return object;
}

std::string answer_line(const json& object) {
  try {
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const json::exception&) {
    return kEncodingFailure;
  }
}

namespace {

std::vector<std::function<void()>>& undo_steps() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

[[noreturn]] void write_and_exit(const json& object) {
  std::vector<std::function<void()>> steps = std::move(undo_steps());
  undo_steps().clear();
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)();
  std::string line = answer_line(object);
  bool ok = object.is_object() && object.value("ok", false) && line != kEncodingFailure;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // _exit: library threads (GDBus, AT-SPI) must not run destructors after
  // the answer is out.
  ::_exit(ok ? 0 : 1);
}

}  // namespace

void at_answer(std::function<void()> undo) { undo_steps().push_back(std::move(undo)); }

void done(const std::string& text, const json& extras) { write_and_exit(done_object(run_state(), text, extras)); }

void fail(const std::string& message) { write_and_exit(json{{"ok", false}, {"error", message}}); }

void answer(const json& object) { write_and_exit(object); }

}  // namespace talvi_computer
