#include "front/desktop.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/child.h"
#include "base/executable.h"
#include "base/files.h"
#include "base/process.h"
#include "front/shell_menu.h"
#include "front/tool_registry.h"
#include "server/http_server.h"
#include "server/runs.h"
#include "store/config.h"

namespace talvi {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyLimit = std::chrono::seconds(10);
constexpr auto kShownLimit = std::chrono::seconds(2);
constexpr auto kMenuCheckInterval = std::chrono::seconds(2);
constexpr size_t kMaxLineBytes = 1 << 20;  // longer lines from the window program are dropped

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

// The window program: TALVI_DESKTOP_PROGRAM when set (tests name a missing
// one), else talvi-desktop beside this program.
fs::path desktop_program() {
  if (const char* named = std::getenv("TALVI_DESKTOP_PROGRAM"); named && *named) return named;
  fs::path executable = executable_path();
  return executable.empty() ? fs::path("talvi-desktop") : executable.parent_path() / "talvi-desktop";
}

// Stops the runs (their shell commands with them), ends the tool servers and
// leaves with `status`. Not exit(): the server's threads keep using static
// objects.
[[noreturn]] void end_program(int status) {
  run_registry().stop_all_and_wait(std::chrono::seconds(1));
  shutdown_tool_processes();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string describe_exit(const ChildExit& exit) {
  return exit.signaled ? "信号 " + std::to_string(exit.signal) : "退出状态 " + std::to_string(exit.code);
}

// The window program and the lines between us. The main thread reads its
// output and handles menu events; /api/show asks from connection threads.
class DesktopShell {
 public:
  DesktopShell(ShellHandOver hand_over, ChildProcess child)
      : hand_over_(std::move(hand_over)), child_(std::move(child)) {
    to_child_ = child_.take_stdin();
    from_child_ = child_.take_stdout();
    forward_errors(child_.take_stderr());
  }

  // Waits for "ready"; the reason when the program ended or stayed silent.
  Status wait_ready() {
    auto deadline = Clock::now() + kReadyLimit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail("窗口程序 10 秒内没有就绪");
      auto line = next_line(left);
      if (!line) {
        if (!eof_) continue;
        ChildExit exit = child_.end_group();
        return fail("窗口程序已结束（" + describe_exit(exit) + "）");
      }
      if (*line == "ready") return {};
      handle_line(*line);
    }
  }

  // Gives up on the window program (it said nothing in time).
  void abandon() { (void)child_.end_group(); }

  // The main thread's loop; returns never.
  [[noreturn]] void run() {
    last_check_ = Clock::now();
    if (hand_over_.tray) refresh_menu(true);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_check_ + kMenuCheckInterval - Clock::now());
      auto line = next_line(std::max(left, std::chrono::milliseconds(0)));
      if (line) handle_line(*line);
      if (eof_) window_program_ended();
      if (Clock::now() - last_check_ >= kMenuCheckInterval) {
        last_check_ = Clock::now();
        // Without a tray there is nothing to keep in step.
        if (hand_over_.tray) refresh_menu(false);
      }
    }
  }

  // Shows the window and waits up to 2 s for it to say so. On the main thread
  // (a menu choice) the answer is read by the loop instead.
  bool show(const std::string& startup_id, bool wait) {
    if (!hand_over_.use_window) {
      open_in_browser(hand_over_.url);
      return has_display();
    }
    std::unique_lock lock(shown_mutex_);
    std::uint64_t before = shown_count_;
    if (!send(startup_id.empty() ? "show" : "show " + startup_id)) return false;
    if (!wait) return true;
    return shown_signal_.wait_for(lock, kShownLimit, [&] { return shown_count_ > before; });
  }

 private:
  // The window program's own messages (GTK's warnings) go to our error output.
  static void forward_errors(Fd errors) {
    std::thread([errors = std::move(errors)] {
      char chunk[4096];
      for (;;) {
        ssize_t got = ::read(errors.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        (void)!::write(STDERR_FILENO, chunk, static_cast<size_t>(got));
      }
    }).detach();
  }

  bool send(const std::string& line) {
    std::lock_guard lock(write_mutex_);
    return static_cast<bool>(write_all(to_child_.get(), line + "\n"));
  }

  // The next whole line, waiting at most `limit`; nothing on time-out or at
  // the end (eof_ is set then).
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd watched{from_child_.get(), POLLIN, 0};
      int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t got = ::read(from_child_.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        eof_ = true;
        continue;
      }
      pending_.append(chunk, static_cast<size_t>(got));
      if (pending_.size() > kMaxLineBytes && pending_.find('\n') == std::string::npos) pending_.clear();
    }
  }

  void handle_line(const std::string& line) {
    if (line == "shown") {
      std::lock_guard lock(shown_mutex_);
      ++shown_count_;
      shown_signal_.notify_all();
    } else if (line.starts_with("event ")) {
      handle_event(line.substr(6));
    } else if (line.starts_with("warning ")) {
      std::fprintf(stderr, "%s\n", line.substr(8).c_str());
      std::fflush(stderr);
    }
  }

  void evaluate(const char* script) {
    if (hand_over_.use_window) send(std::string("eval ") + script);
  }

  void handle_event(const std::string& id) {
    if (id == "quit") end_program(0);
    if (id == "open") {
      show("", false);
    } else if (id == "browser") {
      open_in_browser(hand_over_.url);
    } else if (id == "settings" || id == "new_chat") {
      show("", false);
      evaluate(id == "settings" ? "window.openSettings&&openSettings()" : "window.newChat&&newChat()");
    } else {
      Config config = load_config();
      // A failed save is not the page's to hear about; a choice the file no
      // longer holds changes nothing.
      if (apply_menu_choice(config, id) && save_config(config)) evaluate("window.reloadConfig&&reloadConfig()");
    }
    if (hand_over_.tray) refresh_menu(true);
    last_check_ = Clock::now();
  }

  // Rebuilds the status menu when the configuration's fingerprint changed, or
  // always with `force`. Never writes the configuration.
  void refresh_menu(bool force) {
    Config config = load_config();
    std::string fingerprint = menu_fingerprint(config);
    if (!force && fingerprint == fingerprint_) return;
    fingerprint_ = std::move(fingerprint);
    send("menu " + dump_compact(status_menu(config)));
  }

  // A quit chosen in the window ends with status 0; anything else is a fault.
  [[noreturn]] void window_program_ended() {
    ChildExit exit = child_.end_group();
    if (!exit.signaled && exit.code == 0) end_program(0);
    std::fprintf(stderr, "⚠ 岚舟窗口程序意外结束（%s），岚舟随之退出\n", describe_exit(exit).c_str());
    end_program(1);
  }

  ShellHandOver hand_over_;
  ChildProcess child_;
  Fd to_child_;
  Fd from_child_;
  std::mutex write_mutex_;  // guards writes to to_child_ (main and connection threads)
  std::mutex shown_mutex_;  // guards shown_count_
  std::condition_variable shown_signal_;
  std::uint64_t shown_count_ = 0;
  // Main thread only:
  std::string pending_;
  bool eof_ = false;
  std::string fingerprint_;
  Clock::time_point last_check_;
};

// No window: the show action opens the browser.
void show_in_browser_only(const std::string& url) {
  set_show_action([url](const std::string&) {
    open_in_browser(url);
    return has_display();
  });
  open_in_browser(url);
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
  if (!has_display() || (!hand_over.use_window && !hand_over.tray)) {
    show_in_browser_only(hand_over.url);
    sleep_forever();
  }
  ChildOptions options;
  options.argv = {desktop_program().string(), hand_over.url};
  if (!hand_over.use_window) options.argv.push_back("--no-window");
  if (!hand_over.tray) options.argv.push_back("--no-tray");
  options.stdin_pipe = true;
  // Started from the main thread: the program's parent-death signal follows
  // the thread that started it.
  auto child = ChildProcess::start(options);
  std::string reason;
  if (!child) {
    reason = "无法启动 talvi-desktop：" + child.error();
  } else {
    // Lives as long as the process: the loop and /api/show use it.
    static DesktopShell* shell = new DesktopShell(hand_over, std::move(*child));
    if (auto ready = shell->wait_ready(); ready) {
      set_show_action([](const std::string& startup_id) { return shell->show(startup_id, true); });
      if (!hand_over.use_window) open_in_browser(hand_over.url);
      shell->run();
    } else {
      reason = ready.error();
      shell->abandon();
    }
  }
  std::fprintf(stderr, "⚠ 无法打开岚舟窗口：%s，改用浏览器\n", reason.c_str());
  std::fflush(stderr);
  show_in_browser_only(hand_over.url);
  sleep_forever();
}

}  // namespace talvi
