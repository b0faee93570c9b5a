// The Cua Driver backend: clicks, typing, keys and scrolling delivered to a
// background window by Cua Driver, an outside program the user installs,
// driven as an MCP server over its standard input and output.
//
//   talvi-computer … --cua ──▶ plan {"cua": {…}, "pid", "window"}
//   cua-driver mcp: start_session, set_agent_cursor_enabled,
//                   [get_window_state], click | scroll | type_text | press_key,
//                   end_session
//
// The helper still chooses the application and the window and makes every
// safety check; it ends with a plan instead of acting, and the driver carries
// the plan out. Between the driver's steps the helper's "front" answer tells
// whether the target became frontmost, in which case nothing more is sent.
//
// Nothing outlives one tool call: the driver process, its connection (never
// the shared MCP pool's) and its session are made for the call and ended with
// it, on every path. Called on the agent run's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"

namespace talvi::computer {

// Where Cua Driver is: TALVI_CUA_DRIVER when set (an absolute path of an
// existing file, else none, the usual places not consulted), else the first
// existing of the usual install places.
std::optional<std::filesystem::path> locate_cua_driver();

// The window a plan addresses, as the driver's tools take it.
struct CuaTarget {
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  Json json() const { return {{"pid", pid}, {"window_id", window_id}}; }
  bool operator==(const CuaTarget&) const = default;
};

// The target of a plan: its `pid` (1 to 2147483647) and its `window.id`
// (non-zero), both unsigned integers; none otherwise.
std::optional<CuaTarget> cua_target(const Json& plan);

// Whether the driver's window state shows the plan's window: the frame within
// 1 point on each side, the same process and window, a valid screenshot
// frame. Fails with the mismatch text.
Status window_state_matches(const Json& plan, const Json& state, const CuaTarget& target);

// The plan's point (relative to the window) in the driver's screenshot,
// unrounded. Fails when the point lies outside [0, w) × [0, h) or the
// screenshot has no positive integer size.
Result<std::pair<double, double>> screenshot_point(const Json& plan, const Json& state);

// What a driver receipt says: success, verified or not, or the failure text.
Result<bool> read_receipt(const Json& receipt);

// One click, type, key or scroll (`action`, the helper command) through the
// driver. `helper_arguments` is the helper's argument list for the action
// (the command first). Answers a helper-style object ({"ok", "text", "mode",
// "verified", "window"}, or the helper's own answer when it acted by itself)
// or the failure text that ends the tool call.
Result<Json> run_cua_action(const std::string& action, const std::vector<std::string>& helper_arguments,
                            RunContext& context);

}  // namespace talvi::computer
