#include "front/desktop.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/process.h"

namespace talvi {

namespace {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

void tell_user(const std::string& url) {
  std::printf("请在浏览器中打开：%s\n", url.c_str());
  std::fflush(stdout);
}

}  // namespace

void open_in_browser(const std::string& url) {
  if (!has_display()) return tell_user(url);
  auto pid = spawn_process({"xdg-open", url});
  if (!pid) return tell_user(url);
  // xdg-open may wait for the browser; reap it without holding up the caller.
  std::thread([pid = *pid, url] {
    if (wait_process(pid) != 0) tell_user(url);
  }).detach();
}

Status open_with_desktop(const std::string& path) {
  const std::string opener = "xdg-open";
  auto pid = spawn_process({opener, path});
  if (!pid) {
    // spawn_process names the program; callers name the file.
    std::string error = pid.error();
    if (std::string prefix = "无法启动 " + opener + "："; error.starts_with(prefix)) error.erase(0, prefix.size());
    return fail(std::move(error));
  }
  std::thread([pid = *pid] { (void)wait_process(pid); }).detach();
  return {};
}

void sleep_forever() {
  for (;;) ::pause();
}

void run_shell(const ShellHandOver& hand_over) {
  // No window toolkit here: the browser shows the page whether or not a
  // window was asked for, and there is no tray icon to keep.
  open_in_browser(hand_over.url);
  sleep_forever();
}

}  // namespace talvi
