// When the program updates itself without being asked: a pure decision over
// the times and counts the caller gathers, so that the schedule can be tested
// without waiting for it.
//
// Schedule: the first check 10 minutes after start, then every 12 hours; a
// check that finds a newer version installs it at once (without restarting);
// a pending update is started by a restart once no run has been active for
// 3 minutes. Nothing happens with auto_update off, while an install runs, or
// (for the restart) when another program started this one and would lose it.
#pragma once

#include <chrono>
#include <optional>

namespace talvi::update {

using Clock = std::chrono::steady_clock;

inline constexpr auto kFirstCheckDelay = std::chrono::minutes(10);
inline constexpr auto kCheckInterval = std::chrono::hours(12);
inline constexpr auto kIdleBeforeRestart = std::chrono::minutes(3);

struct AutoUpdateState {
  bool enabled = true;                      // the auto_update setting
  Clock::time_point started;                // when the program started
  Clock::duration first_check = kFirstCheckDelay;  // from the start to the first check
  std::optional<Clock::time_point> last_check;  // the last automatic check
  bool installing = false;                  // an install runs (any caller)
  bool pending = false;                     // a new version waits for a restart
  bool may_restart = true;                  // false under TALVI_EXIT_WITH_PARENT
  int running = 0;                          // agent runs now
  Clock::time_point last_activity;          // the last time a run was seen
};

enum class AutoUpdateAction { kNothing, kCheckAndInstall, kRestart };

AutoUpdateAction decide_auto_update(const AutoUpdateState& state, Clock::time_point now);

}  // namespace talvi::update
