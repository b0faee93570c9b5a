#include "update/auto_update.h"

namespace talvi::update {

AutoUpdateAction decide_auto_update(const AutoUpdateState& state, Clock::time_point now) {
  if (!state.enabled || state.installing) return AutoUpdateAction::kNothing;
  if (state.pending) {
    bool idle = state.running == 0 && now - state.last_activity >= kIdleBeforeRestart;
    return state.may_restart && idle ? AutoUpdateAction::kRestart : AutoUpdateAction::kNothing;
  }
  auto due = state.last_check ? *state.last_check + kCheckInterval : state.started + state.first_check;
  return now >= due ? AutoUpdateAction::kCheckAndInstall : AutoUpdateAction::kNothing;
}

}  // namespace talvi::update
