// /api/update/status, /api/update/check, /api/update/install,
// /api/update/restart, and the automatic updates that run without a page.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "front/tool_registry.h"
#include "server/http_server.h"
#include "server/route_helpers.h"
#include "server/routes_update.h"
#include "server/runs.h"
#include "store/config.h"
#include "update/auto_update.h"
#include "update/self_update.h"

namespace talvi {

namespace {

// Another program started this one and restarts it itself: a copy we start
// would be ended by its parent watcher, leaving no program at all.
bool embedded() { return std::getenv("TALVI_EXIT_WITH_PARENT") != nullptr; }

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

ServerReply status() {
  auto pending = pending_update();
  auto progress = update_progress();
  Json answer = {{"current", kVersion},
                 {"supported", update_supported()},
                 {"just_updated", nullable(just_updated())},
                 {"update_failed", nullable(update_failed_text())},
                 {"pending", pending ? Json(pending->version) : Json()},
                 {"running", run_registry().count()},
                 {"progress", progress.active ? Json{{"received", progress.received}, {"total", progress.total}}
                                              : Json()}};
  return json_response(200, answer);
}

ServerReply check() {
  auto checked = check_for_update(load_config().proxy);
  if (!checked)
    return json_response(200, {{"current", kVersion}, {"supported", update_supported()}, {"error", checked.error()}});
  bool available = update::version_newer(checked->version, kVersion) && !checked->url.empty();
  return json_response(200, {{"current", kVersion},
                             {"latest", checked->version},
                             {"available", available},
                             {"notes", checked->notes},
                             {"supported", update_supported()}});
}

// Stops the runs and the tool processes, then restarts into `pending`.
[[noreturn]] void restart_into(const PendingUpdate& pending) {
  run_registry().stop_all_and_wait(std::chrono::seconds(1));
  shutdown_tool_processes();
  std::uint16_t port = listen_port();
  restart_into_update(pending, stop_accepting, [port] { return probe_instance(port); });
}

ServerReply install(const Json& body) {
  bool restart = body.is_object() && body.value("restart", Json(false)) == true;
  if (install_running()) return json_error(409, "正在更新中，请稍候");
  if (!update_supported()) return json_error(501, update_unsupported_text());
  auto installed = install_update(load_config().proxy);
  if (!installed) {
    int code = installed.error() == "正在更新中，请稍候" ? 409 : 500;
    return json_error(code, installed.error());
  }
  bool restarting = restart && !embedded();
  Json answer = *installed;
  answer["ok"] = true;
  answer["restarting"] = restarting;
  ServerReply reply = json_response(200, answer);
  if (restarting) reply.after = [] {
    if (auto pending = pending_update()) {
      std::thread([pending = *pending] { restart_into(pending); }).detach();
    }
  };
  return reply;
}

ServerReply restart() {
  auto pending = pending_update();
  if (!pending) return json_error(400, "没有待安装的新版本");
  if (embedded()) return json_error(409, "岚舟由其他程序启动，请从那里重新打开以完成更新");
  ServerReply reply = json_response(200, {{"ok", true}, {"version", pending->version}});
  reply.after = [pending = *pending] { std::thread([pending] { restart_into(pending); }).detach(); };
  return reply;
}

}  // namespace

std::optional<ServerReply> update_routes(const std::string& method, const std::string& path, const Json& body) {
  if (method == "GET" && path == "/api/update/status") return status();
  if (method == "GET" && path == "/api/update/check") return check();
  if (method == "POST" && path == "/api/update/install") return install(body);
  if (method == "POST" && path == "/api/update/restart") return restart();
  return std::nullopt;
}

void restart_into_pending_or_again() {
  if (auto pending = pending_update(); pending && !embedded()) restart_into(*pending);
  restart_program();
}

void start_auto_update() {
  // TALVI_AUTO_UPDATE_DELAY (whole seconds) brings the first check forward,
  // and the look every second, for tests that cannot wait ten minutes.
  update::Clock::duration first_check = update::kFirstCheckDelay;
  auto tick = std::chrono::seconds(5);
  if (const char* value = std::getenv("TALVI_AUTO_UPDATE_DELAY"); value && *value) {
    first_check = std::chrono::seconds(std::strtoul(value, nullptr, 10));
    tick = std::chrono::seconds(1);
  }
  std::thread([first_check, tick] {
    update::AutoUpdateState state;
    state.started = update::Clock::now();
    state.first_check = first_check;
    state.last_activity = state.started;
    state.may_restart = !embedded();
    for (;;) {
      std::this_thread::sleep_for(tick);
      auto now = update::Clock::now();
      state.installing = install_running();
      state.pending = pending_update().has_value();
      state.running = static_cast<int>(run_registry().count());
      if (state.running > 0) state.last_activity = now;
      // The settings are read only when something is due.
      auto action = update::decide_auto_update(state, now);
      if (action != update::AutoUpdateAction::kNothing && !load_config().agent.auto_update) {
        if (action == update::AutoUpdateAction::kCheckAndInstall) state.last_check = now;
        continue;
      }
      switch (action) {
        case update::AutoUpdateAction::kNothing: break;
        case update::AutoUpdateAction::kCheckAndInstall: {
          state.last_check = now;
          if (!update_supported()) break;
          auto checked = check_for_update(load_config().proxy);
          if (!checked) {
            std::fprintf(stderr, "⚠ 自动更新失败：%s\n", checked.error().c_str());
            break;
          }
          if (!update::version_newer(checked->version, kVersion)) break;
          if (auto installed = install_update(load_config().proxy); !installed)
            std::fprintf(stderr, "⚠ 自动更新失败：%s\n", installed.error().c_str());
          // The idle time before the restart counts from here.
          state.last_activity = update::Clock::now();
          break;
        }
        case update::AutoUpdateAction::kRestart:
          if (auto pending = pending_update()) restart_into(*pending);
          break;
      }
    }
  }).detach();
}

}  // namespace talvi
