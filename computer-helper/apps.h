// The running applications: AT-SPI applications whose process owns a
// top-level X window, with bundle ids and localized names from their
// desktop entries.
#pragma once

#include <atspi/atspi.h>

#include <optional>
#include <string>
#include <vector>

#include "model.h"
#include "x11.h"

namespace talvi_computer {

struct RunningApp {
  AppInfo info;
  AtspiAccessible* accessible = nullptr;  // owned by libatspi's cache; may be null
  std::vector<XClient> clients;           // every top-level window of the process, front to back
};

// Whether the AT-SPI registry answers within 3 s (and libatspi is set up
// for the run when it does).
bool accessibility_available();

// The failure text when accessibility_available() is false.
inline constexpr const char* kNoAccessibility =
    "无法连接辅助功能服务（AT-SPI）。请确认桌面会话启动了 at-spi2-core，并在 设置 → 智能体 → 电脑操作 中点「授权辅助功能」";
inline constexpr const char* kNoDisplay = "无法连接 X 显示，无法截图。岚舟在 Linux 上需要 X11 或 XWayland 会话";

// Sets org.a11y.Status.IsEnabled on the session bus.
void enable_accessibility();

// The running applications, in AT-SPI's order; none without AT-SPI.
std::vector<RunningApp> running_apps(Display* display);

// The localized name of the app with process `pid`, or empty.
std::string app_name_of(const std::vector<RunningApp>& apps, std::optional<pid_t> pid);

}  // namespace talvi_computer
