#include "startup/command_line.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "front/desktop.h"
#include "base/files.h"
#include "store/config.h"
#include "server/http_server.h"
#include "server/routes_update.h"
#include "server/runs.h"
#include "store/sessions.h"
#include "front/terminal.h"
#include "front/tool_registry.h"
#include "update/self_update.h"

namespace talvi {

const char* const kHelpText =
    "岚舟 Talvi —— 轻量级 AI 智能体\n"
    "\n"
    "用法:\n"
    "  talvi [web|cli] [选项]\n"
    "\n"
    "模式:\n"
    "  web            启动桌面窗口（默认；无法打开窗口时用浏览器）\n"
    "  cli            终端对话模式\n"
    "\n"
    "选项:\n"
    "  --host <地址>   监听地址，默认 127.0.0.1（仅本机）\n"
    "  --port <端口>   监听端口，默认 8765（被占用时自动顺延）\n"
    "  --browser      用浏览器打开界面，而不是独立窗口\n"
    "  --headless     只运行后台服务，不打开任何界面（同 --no-browser）\n"
    "  --no-tray      不显示菜单栏 / 托盘图标\n"
    "  -V, --version  显示版本\n"
    "  -h, --help     显示帮助\n"
    "\n"
    "环境变量:\n"
    "  TALVI_HOME   数据目录，默认 ~/.talvi";

std::variant<LaunchOptions, EarlyExit> parse_args(const std::vector<std::string>& args) {
  LaunchOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "web" || arg == "cli") {
      options.mode = arg;
    } else if (arg == "--host") {
      if (i + 1 < args.size()) options.host = args[++i];
    } else if (arg == "--port") {
      if (i + 1 < args.size()) {
        const std::string& text = args[++i];
        std::uint16_t port = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (error == std::errc() && end == text.data() + text.size()) options.port = port;
      }
    } else if (arg == "--no-browser" || arg == "--headless") {
      options.open_ui = false;
    } else if (arg == "--browser") {
      options.use_browser = true;
    } else if (arg == "--no-tray") {
      options.tray = false;
    } else if (arg == "-V" || arg == "--version") {
      return EarlyExit{0, std::string("talvi ") + kVersion + "\n", ""};
    } else if (arg == "-h" || arg == "--help") {
      return EarlyExit{0, std::string(kHelpText) + "\n", ""};
    } else {
      return EarlyExit{2, "", "未知参数：" + arg + "\n\n" + kHelpText + "\n"};
    }
  }
  return options;
}

namespace {

// Reads an environment variable and removes it, so that children never see it.
std::optional<std::string> take_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text = value;
  ::unsetenv(name);
  return text;
}

// Ctrl+C, TERM and HUP end the web mode as they always did, once the MCP
// servers (which lead process groups of their own and would outlive us) are
// gone. Called before any other thread exists, so that every thread inherits
// the blocked signals and only this one takes them.
void start_signal_thread() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    // The runs first, so that their shell commands end with us.
    run_registry().stop_all_and_wait(std::chrono::seconds(1));
    shutdown_tool_processes();
    std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
  }).detach();
}

void start_parent_watcher() {
  pid_t parent = ::getppid();
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (::getppid() != parent) {
        run_registry().stop_all_and_wait(std::chrono::seconds(1));
        shutdown_tool_processes();
        std::_Exit(0);
      }
    }
  }).detach();
}

}  // namespace

int run_main(int argc, char** argv) {
  // A write to a closed socket or pipe must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything could replace the executable: afterwards /proc/self/exe
  // names a deleted file.
  remember_install_folder();

  auto parsed = parse_args(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (auto* early = std::get_if<EarlyExit>(&parsed)) {
    std::fputs(early->out.c_str(), stdout);
    std::fputs(early->err.c_str(), stderr);
    return early->status;
  }
  LaunchOptions options = std::get<LaunchOptions>(parsed);

  for (const auto& dir : {data_home(), sessions_dir(), skills_dir()}) {
    if (auto made = make_private_dir(dir); !made) {
      std::fprintf(stderr, "无法创建数据目录 %s：%s\n", dir.c_str(), made.error().c_str());
      return 1;
    }
  }
  std::error_code error;
  if (!std::filesystem::exists(config_path(), error)) (void)save_config(default_config());

  if (options.mode == "cli") return run_terminal();

  start_signal_thread();
  start_profile_pruning();
  if (std::getenv("TALVI_EXIT_WITH_PARENT")) start_parent_watcher();

  if (take_env("TALVI_RESTART_WAIT")) {
    for (int attempt = 0; attempt < 50 && probe_instance(options.port); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (probe_instance(options.port)) {
    // There is no dock to click on Linux: starting again brings the running
    // window forward, with our startup id so the window manager lets it.
    if (options.open_ui) {
      std::string startup_id;
      for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* value = std::getenv(name); value && *value && startup_id.empty()) startup_id = value;
      (void)request_show(options.port, startup_id);
    }
    std::printf("🌿 岚舟已在运行：http://127.0.0.1:%u/\n", options.port);
    return 0;
  }

  auto listener = listen_first_free(options.host, options.port, 20);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  std::uint16_t port = listener->port;

  if (auto updated = take_env("TALVI_UPDATED")) set_just_updated(*updated);
  if (auto failed = take_env("TALVI_UPDATE_FAILED")) set_update_failed(*failed);

  set_listen_address(options.host, port);
  (void)access_token();

  std::string display_host = options.host == "0.0.0.0" || options.host == "::" ? "127.0.0.1" : options.host;
  std::string url = "http://" + display_host + ":" + std::to_string(port) + "/";
  std::printf("🌿 岚舟 Talvi v%s 已启动：%s\n", kVersion, url.c_str());
  std::printf("   数据目录：%s   按 Ctrl+C 退出\n", data_home().c_str());
  if (options.host != "127.0.0.1")
    std::printf("⚠ 当前监听 %s，局域网内的其他人也能访问并操控你的电脑，请谨慎！\n", options.host.c_str());
  // The Host rule only holds for loopback names; elsewhere a page of any web
  // site can rebind its own name to this address and read the token.
  if (options.host != "127.0.0.1" && options.host != "localhost" && options.host != "::1")
    std::printf("⚠ 监听非本机地址时不检查 Host 头：任何网站都能借 DNS 重绑定打开本页、读到令牌并操控岚舟的 API。\n");
  std::fflush(stdout);

  start_accept_loop(std::move(*listener));
  start_auto_update();

  if (options.open_ui) run_shell({url, !options.use_browser, options.tray});
  sleep_forever();
}

}  // namespace talvi
