#include "commands.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "access.h"
#include "act.h"
#include "apps.h"
#include "choose.h"
#include "geometry.h"
#include "output.h"
#include "shot.h"
#include "text.h"
#include "x11.h"

namespace talvi_computer {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

Display* require_display() {
  Display* display = x_display();
  if (!display) fail(kNoDisplay);
  return display;
}

// The running applications; needs both X and AT-SPI.
std::vector<RunningApp> require_apps() {
  Display* display = require_display();
  if (!accessibility_available()) fail(kNoAccessibility);
  return running_apps(display);
}

const RunningApp& require_app(const std::vector<RunningApp>& apps, const Args& args, Purpose purpose) {
  std::vector<AppInfo> infos;
  for (const RunningApp& app : apps) infos.push_back(app.info);
  auto index = talvi_computer::require_app(infos, args.app(), purpose);
  if (!index) fail(index.error());
  return apps[*index];
}

WinInfo require_window(const RunningApp& app, const Args& args) {
  auto window = target_window(app.info, args);
  if (!window) fail(window.error());
  return *window;
}

std::string pid_text(std::optional<pid_t> pid) { return pid ? std::to_string(*pid) : ""; }

// Waits until `pid` is in front; gives up early when something other than
// `previous` takes the front.
bool wait_front(Display* display, pid_t pid, std::optional<pid_t> previous, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::optional<pid_t> front = front_pid(display);
    if (front == pid) return true;
    // A window manager clears the active window for a moment while it
    // switches: nobody in front is no reason to give up.
    if (front && front != previous) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The window to bring forward: the frontmost visible one, else any.
std::optional<std::uint32_t> window_to_activate(const RunningApp& app) {
  for (const XClient& client : app.clients)
    if (client.layer0 && client.info.on_screen) return client.info.id;
  for (const XClient& client : app.clients)
    if (client.layer0) return client.info.id;
  return std::nullopt;
}

bool activate(Display* display, const RunningApp& app, std::optional<pid_t> previous) {
  std::optional<pid_t> front = front_pid(display);
  if (front == app.info.pid) return true;
  if ((front && previous && *front != *previous) || (!front && previous)) return false;
  run_state().did_foreground = true;
  std::optional<std::uint32_t> window = window_to_activate(app);
  if (!window) return false;
  request_activate(display, *window);
  if (wait_front(display, app.info.pid, previous, 800ms)) return true;
  if (front_pid(display) != previous) return false;
  // One more request for a window manager that let the first one pass.
  request_activate(display, *window);
  return wait_front(display, app.info.pid, previous, 1000ms);
}

void ensure_front(Display* display, const std::vector<RunningApp>& apps, const RunningApp& app,
                  std::optional<pid_t> previous) {
  run_state().did_foreground = true;
  if (activate(display, app, previous)) return;
  std::optional<pid_t> front = front_pid(display);
  std::string front_name = app_name_of(apps, front);
  fail("无法把「" + app.info.name + "」切到最前（当前在最前的是「" + (front_name.empty() ? "其他程序" : front_name) +
       "」）。可能有系统对话框挡住，请检查屏幕");
}

void record_raised(const std::vector<RunningApp>& apps, pid_t raised, std::optional<pid_t> previous) {
  if (!previous) return;
  run_state().raised_pid = raised;
  run_state().previous_pid = previous;
  run_state().previous_name = app_name_of(apps, previous);
}

std::string base64(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text = encoded;
  g_free(encoded);
  return text;
}

json ocr_json(const std::vector<OcrLine>& lines) {
  json array = json::array();
  for (const OcrLine& line : lines)
    array.push_back({{"text", line.text}, {"conf", line.conf}, {"x", line.x}, {"y", line.y}, {"w", line.w}, {"h", line.h}});
  return array;
}

const char* const kNoScreen = kNoDisplay;

// The screenshot answer, with `note` before its text.
[[noreturn]] void screenshot_result(Display* display, const RunningApp& app, const WinInfo& window, bool ocr,
                                    const std::string& note) {
  std::optional<ShotData> shot = screenshot_data(display, window, ocr, false);
  if (!shot) {
    if (!note.empty()) done(note + " 窗口截图失败");
    fail("截图失败");
  }
  std::string text = note.empty() ? "" : note + "\n";
  text += app.info.name + " 窗口" + (window.title.empty() ? "" : "「" + window.title + "」") + "截图，尺寸 " +
          std::to_string(shot->width) + "×" + std::to_string(shot->height) + "。点击坐标请以这张截图的像素为准。";
  json extras = {{"image", {{"mime", "image/png"}, {"data", base64(shot->bytes)}}},
                 {"width", shot->width},
                 {"height", shot->height},
                 {"window", window_json(window)}};
  if (shot->ocr) extras["ocr"] = ocr_json(*shot->ocr);
  done(text, extras);
}

json permission_object() {
  Display* display = x_display();
  return {{"ok", true},
          {"text", ""},
          {"accessibility", accessibility_available()},
          {"screen", display != nullptr && screen_readable(display)}};
}

[[noreturn]] void command_apps() {
  std::vector<RunningApp> apps = require_apps();
  std::optional<pid_t> front = front_pid(x_display());
  std::string text = "正在运行的 App：\n";
  std::vector<std::string> lines;
  for (const RunningApp& app : apps) lines.push_back(apps_line(app.info, front == app.info.pid));
  done(text + join(lines, "\n"));
}

[[noreturn]] void command_windows(const Args& args) {
  std::vector<RunningApp> apps = require_apps();
  done(windows_text(require_app(apps, args, Purpose::kLook).info));
}

[[noreturn]] void command_front() {
  Display* display = x_display();
  std::optional<pid_t> front = display ? front_pid(display) : std::nullopt;
  std::string name;
  if (front && accessibility_available()) name = app_name_of(running_apps(display), front);
  answer({{"ok", true}, {"text", ""}, {"id", pid_text(front)}, {"name", name}});
}

[[noreturn]] void command_resolve(const Args& args) {
  std::vector<RunningApp> apps = require_apps();
  const RunningApp& app = require_app(apps, args, Purpose::kLook);
  std::vector<WinInfo> visible = visible_windows(app.info);
  answer({{"ok", true},
          {"text", ""},
          {"bundle_id", app.info.bundle_id},
          {"name", app.info.name},
          {"window_title", visible.empty() ? "" : visible.front().title}});
}

[[noreturn]] void command_restore(const Args& args) {
  std::vector<RunningApp> apps = require_apps();
  Display* display = x_display();
  std::optional<long long> id = args.integer("id");
  const RunningApp* app = nullptr;
  for (const RunningApp& candidate : apps)
    if (id && candidate.info.pid == *id) app = &candidate;
  if (!app) fail("要恢复的 App 已经退出");
  std::optional<pid_t> front = front_pid(display);
  if (args.has("expected-front") && args.get("expected-front") != pid_text(front)) done("", {{"restored", false}});
  if (activate(display, *app, front)) done("已把「" + app->info.name + "」放回最前面", {{"restored", true}});
  if (front_pid(display) == front) fail("系统没有允许切换前台");
  done("", {{"restored", false}});
}

[[noreturn]] void command_ui(const Args& args) {
  std::vector<RunningApp> apps = require_apps();
  const RunningApp& app = require_app(apps, args, Purpose::kLook);
  WinInfo window = require_window(app, args);
  UiTree tree = ui_tree(app, window, args.get("query"));
  done(tree.text, {{"window", window_json(window)}, {"elements", tree.elements}, {"truncated", tree.truncated}});
}

[[noreturn]] void command_read(const Args& args) {
  std::vector<RunningApp> apps = require_apps();
  const RunningApp& app = require_app(apps, args, Purpose::kLook);
  WinInfo window = require_window(app, args);
  std::optional<std::string> path;
  if (args.has("element")) path = args.get("element");
  read_command(app, window, path);
}

[[noreturn]] void command_screenshot(const Args& args) {
  Display* display = require_display();
  if (!screen_readable(display)) fail(kNoScreen);
  std::vector<RunningApp> apps = require_apps();
  const RunningApp& app = require_app(apps, args, Purpose::kLook);
  WinInfo window = require_window(app, args);
  screenshot_result(display, app, window, args.has("ocr"), "");
}

// The point on the focused element: its left edge plus half its width but
// at most 40 points, vertically centred.
std::optional<Point> focus_point(const RunningApp& app, const WinInfo& window) {
  AtspiAccessible* window_element = ax_window(app, window);
  if (!window_element) return std::nullopt;
  AtspiAccessible* focused = focused_element(window_element);
  g_object_unref(window_element);
  if (!focused) return std::nullopt;
  std::optional<Rect> frame = element_frame(focused);
  g_object_unref(focused);
  if (!frame) return std::nullopt;
  return Point{frame->x + std::min(frame->w / 2, 40.0), frame->y + frame->h / 2};
}

std::optional<Rect> observed_bounds(const Args& args) {
  auto x = args.number("shot-x"), y = args.number("shot-y"), w = args.number("shot-w"), h = args.number("shot-h");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

[[noreturn]] void command_locate(const Args& args) {
  std::vector<RunningApp> apps = require_apps();
  Display* display = x_display();
  const RunningApp& app = require_app(apps, args, Purpose::kLook);
  WinInfo window = require_window(app, args);
  std::optional<Point> point;
  std::optional<double> x = args.number("x"), y = args.number("y");
  if (args.has("element")) {
    AtspiAccessible* window_element = ax_window(app, window);
    if (!window_element) fail("读取不到「" + app.info.name + "」的窗口（它可能不支持辅助功能，改用截图）");
    Resolved found = resolve_expected(window_element, args.get("element"), std::nullopt, "");
    std::optional<Rect> frame = element_frame(found.element);
    if (frame) point = Point{frame->x + frame->w / 2, frame->y + frame->h / 2};
  } else if (x && y) {
    if (std::optional<Rect> observed = observed_bounds(args))
      if (auto error = observed_bounds_error(*observed, window.bounds)) fail(*error);
    point = to_screen({*x, *y}, window.bounds);
  } else if (args.has("center")) {
    point = Point{window.bounds.x + window.bounds.w / 2, window.bounds.y + window.bounds.h / 2};
  } else if (args.has("focus")) {
    point = focus_point(app, window);
  }
  json object = {{"ok", true}, {"text", ""}, {"app", app.info.name}, {"window", window_json(window)}, {"snap", false}};
  if (point) object["point"] = {{"x", point->x}, {"y", point->y}};
  if (args.has("thumbnail") && screen_readable(display))
    if (std::optional<ShotData> shot = screenshot_data(display, window, false, true); shot && shot->bytes.size() <= 240000)
      object["thumbnail"] = base64(shot->bytes);
  answer(object);
}

// The desktop entry that `open` starts: by id, else by Name or its
// localized form.
GDesktopAppInfo* find_entry(const std::string& name) {
  if (GDesktopAppInfo* entry = g_desktop_app_info_new((name + ".desktop").c_str())) return entry;
  std::string wanted = fold(name);
  GDesktopAppInfo* found = nullptr;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item && !found; item = item->next) {
    auto* entry = G_DESKTOP_APP_INFO(item->data);
    const char* localized = g_app_info_get_name(G_APP_INFO(entry));
    gchar* plain = g_desktop_app_info_get_string(entry, "Name");
    bool matches = (localized && fold(localized) == wanted) || (plain && fold(plain) == wanted);
    g_free(plain);
    if (matches) found = G_DESKTOP_APP_INFO(g_object_ref(entry));
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

// The launched app gets /dev/null for its streams and a session of its
// own, so that nothing of it holds talvi's pipes or dies with the helper.
void detach_child(gpointer) { ::setsid(); }

std::optional<std::string> launch(GDesktopAppInfo* entry, bool foreground) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  GAppLaunchContext* context = g_app_launch_context_new();
  // Timestamp 0: the window manager does not give the new window the focus.
  if (!foreground)
    g_app_launch_context_setenv(context, "DESKTOP_STARTUP_ID",
                                ("talvi-computer-" + std::to_string(::getpid()) + "_TIME0").c_str());
  GError* error = nullptr;
  gboolean started = g_desktop_app_info_launch_uris_as_manager_with_fds(
      entry, nullptr, context, G_SPAWN_SEARCH_PATH, detach_child, nullptr, nullptr, nullptr, null_fd, null_fd, null_fd,
      &error);
  g_object_unref(context);
  if (null_fd >= 0) ::close(null_fd);
  if (started) return std::nullopt;
  std::string message = error ? error->message : "未知错误";
  g_clear_error(&error);
  return message;
}

[[noreturn]] void command_open(const Args& args) {
  std::string name = args.app();
  if (name.empty()) fail("缺少 app 参数");
  std::vector<RunningApp> apps = require_apps();
  Display* display = x_display();
  bool foreground = args.has("foreground");
  bool want_shot = args.has("screenshot");
  std::optional<pid_t> before = front_pid(display);

  std::vector<AppInfo> infos;
  for (const RunningApp& app : apps) infos.push_back(app.info);
  AppLookup lookup = lookup_app(infos, name);
  if (const auto* ambiguous = std::get_if<AppAmbiguous>(&lookup))
    fail("「" + name + "」匹配到多个 App：" + join(ambiguous->names, "、"));
  if (const auto* found = std::get_if<AppFound>(&lookup)) {
    const RunningApp& app = apps[found->index];
    std::string text;
    if (foreground) {
      ensure_front(display, apps, app, before);
      if (before != app.info.pid) record_raised(apps, app.info.pid, before);
      std::this_thread::sleep_for(300ms);
      text = "已切换到「" + app.info.name + "」。";
    } else {
      text = "「" + app.info.name + "」已在运行。";
    }
    if (want_shot && screen_readable(display)) {
      auto window = target_window(app.info, Args{});
      if (window) screenshot_result(display, app, *window, false, text);
      done(text + " 窗口截图失败");
    }
    done(text);
  }

  GDesktopAppInfo* entry = find_entry(name);
  if (!entry) fail("找不到名为「" + name + "」的 App。");
  std::string entry_id = g_app_info_get_id(G_APP_INFO(entry));
  if (entry_id.ends_with(".desktop")) entry_id.resize(entry_id.size() - 8);
  std::string entry_name = g_app_info_get_name(G_APP_INFO(entry));
  run_state().did_foreground = foreground;
  if (auto error = launch(entry, foreground)) fail("无法启动「" + name + "」：" + *error);
  g_object_unref(entry);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    std::vector<RunningApp> now = running_apps(display);
    std::vector<AppInfo> now_infos;
    for (const RunningApp& app : now) now_infos.push_back(app.info);
    AppLookup started = lookup_app(now_infos, entry_id);
    if (!std::holds_alternative<AppFound>(started)) started = lookup_app(now_infos, entry_name);
    const auto* found = std::get_if<AppFound>(&started);
    if (!found || visible_windows(now[found->index].info).empty()) continue;
    const RunningApp& app = now[found->index];
    if (foreground && front_pid(display) != app.info.pid) activate(display, app, before);
    std::optional<pid_t> front = front_pid(display);
    // In front now, whether asked for or taken: the run's restore step
    // puts the previous app back.
    if (front == app.info.pid && before != app.info.pid) {
      record_raised(now, app.info.pid, before);
      if (foreground) std::this_thread::sleep_for(500ms);
    }
    std::string text = "已启动「" + app.info.name + "」。";
    if (want_shot && screen_readable(display)) {
      auto window = target_window(app.info, Args{});
      if (window) screenshot_result(display, app, *window, false, text);
    }
    done(text);
  }
  done("已请求启动「" + name + "」，但 10 秒内还没有出现窗口，可以稍后再截图查看");
}

}  // namespace

void run_command(const Args& args) {
  const std::string& command = args.command;
  if (command == "status") answer(permission_object());
  if (command == "request") {
    enable_accessibility();
    answer(permission_object());
  }
  if (command == "apps") command_apps();
  if (command == "open") command_open(args);
  if (command == "windows") command_windows(args);
  if (command == "locate") command_locate(args);
  if (command == "front") command_front();
  if (command == "restore") command_restore(args);
  if (command == "resolve") command_resolve(args);
  if (command == "screenshot") command_screenshot(args);
  if (command == "ui") command_ui(args);
  if (command == "read") command_read(args);
  if (command == "click") command_click(args);
  if (command == "type") command_type(args);
  if (command == "key") command_key(args);
  if (command == "scroll") command_scroll(args);
  fail("未知命令：" + command);
}

}  // namespace talvi_computer
