// Automatic updates for the web mode: checks 10 minutes after start and then
// every 12 hours, installs what they find, and restarts into a pending update
// after 3 idle minutes (the schedule is update::decide_auto_update). Failures
// go to standard error as "⚠ 自动更新失败：{text}".
#pragma once

namespace talvi {

// Starts the background thread once, after the listener is up.
void start_auto_update();

}  // namespace talvi
