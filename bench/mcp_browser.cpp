// The browser server (@playwright/mcp as installed in tests/mcp, started as
// the preset starts it: npx with the pinned version) with the machine's
// Chromium:
// - a conversation's cold start through the pool, from the launch to the
//   tool list, against the same command line (argv, environment, folder)
//   started bare by the bench: initialize, notifications/initialized and
//   tools/list over plain pipes, timed to the tools/list answer. Medians of
//   alternating runs; goal: at most 1.15×;
// - closing a conversation's browser with a page open: how long the pool's
//   close takes to answer, and from that answer until the last process of
//   the server's tree (Chromium's included) is gone. Printed.
//
// Usage: bench_mcp_browser [ROUNDS] (default 7 of each start, 5 closes).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/child.h"
#include "base/files.h"
#include "base/version.h"
#include "support/temp_home.h"
#include "table_row.h"
#include "tools/mcp/browser.h"
#include "tools/mcp/launch.h"
#include "tools/mcp/pool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvi::Json;
using namespace talvi::mcp;

const fs::path kPeers = MCP_PEERS_DIR;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The preset's command line in a folder whose node_modules leads npx to the
// installed package; the registry is a closed port, so nothing downloads.
talvi::McpServer browser_server(const fs::path& work) {
  talvi::McpServer server;
  server.id = "bench-browser";
  server.name = "browser";
  server.command = "npx";
  server.args = {"-y", "@playwright/mcp@0.0.86"};
  server.cwd = work.string();
  server.env = {{"npm_config_registry", "http://127.0.0.1:" + std::to_string(talvi::test::free_port()) + "/"},
                {"npm_config_cache", (work / "npm-cache").string()},
                {"npm_config_fetch_retries", "0"},
                {"npm_config_update_notifier", "false"}};
  server.enabled = true;
  return server;
}

// One line written, answers read until the one with id `id`.
class Pipes {
 public:
  Pipes(talvi::Fd in, talvi::Fd out) : in_(std::move(in)), out_(std::move(out)) {}

  bool send(const Json& message) { return talvi::write_all(in_.get(), talvi::dump_compact(message) + "\n").has_value(); }

  bool answer(int id) {
    for (;;) {
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        Json message = talvi::parse_json_or_discarded(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 1);
        if (message.is_object() && message.value("id", Json()) == id) return message.contains("result");
      }
      pollfd ready{out_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 90000) <= 0) return false;
      char chunk[65536];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  talvi::Fd in_, out_;
  std::string buffer_;
};

// The same start as the pool's, bare: the milliseconds to the tools/list
// answer, or a negative number when the server did not answer.
double bare_start(const talvi::McpServer& server, const std::string& scope) {
  std::vector<std::string> args = launch_args(server, scope);
  make_profile_dir(server, scope);
  auto options = launch_options(server, args, talvi::Proxy{});
  if (!options) return -1;
  auto started = Clock::now();
  auto child = talvi::ChildProcess::start(*options);
  if (!child) return -1;
  talvi::Fd err = child->take_stderr();  // kept open, unread: the server writes little there
  Pipes pipes(child->take_stdin(), child->take_stdout());
  Json params = {{"protocolVersion", "2025-06-18"},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "talvi"}, {"title", "岚舟 Talvi"}, {"version", talvi::kVersion}}}};
  bool ok = pipes.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", params}}) &&
            pipes.answer(1) &&
            pipes.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}}) &&
            pipes.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", Json::object()}}) &&
            pipes.answer(2);
  double elapsed = ms_since(started);
  child->end_group();
  return ok ? elapsed : -1;
}

bool start_figures(McpPool& pool, const talvi::McpServer& server, int rounds) {
  std::vector<double> pooled, bare;
  for (int round = 0; round < rounds; ++round) {
    auto pool_start = [&] {
      std::string session = "bench-pool-" + std::to_string(round);
      auto started = Clock::now();
      auto connection = pool.get_or_start(StartContext{session, {}, {}}, server, false);
      double elapsed = ms_since(started);
      if (!connection || (*connection)->tools.empty()) {
        std::printf("连接池启动失败：%s\n", connection ? "没有工具" : connection.error().c_str());
        return false;
      }
      pooled.push_back(elapsed);
      connection->reset();
      pool.close({server.id, session});
      return true;
    };
    auto plain_start = [&] {
      double elapsed = bare_start(server, "bench-bare-" + std::to_string(round));
      if (elapsed < 0) std::printf("直接启动失败\n");
      bare.push_back(elapsed);
      return elapsed >= 0;
    };
    bool ok = round % 2 == 0 ? pool_start() && plain_start() : plain_start() && pool_start();
    if (!ok) return false;
  }
  double value = median(pooled), reference = median(bare), ratio = value / reference;
  std::printf("browser server cold start, launch to tool list: pool %.0f ms, bare %.0f ms, ratio %.2f (%d rounds)\n",
              value, reference, ratio, rounds);
  talvi::bench::table_row("MCP browser server cold start (ms)", talvi::bench::number(value, "%.0f"),
                          talvi::bench::number(reference, "%.0f"), talvi::bench::number(ratio), "<= 1.15",
                          ratio <= 1.15);
  return ratio <= 1.15;
}

bool close_figures(McpPool& pool, const talvi::McpServer& server, int rounds) {
  std::vector<double> answers, after;
  size_t processes = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string session = "bench-close-" + std::to_string(round);
    auto connection = pool.get_or_start(StartContext{session, {}, {}}, server, false);
    if (!connection) {
      std::printf("连接池启动失败：%s\n", connection.error().c_str());
      return false;
    }
    auto opened = (*connection)->request(
        "tools/call", {{"name", "browser_navigate"}, {"arguments", {{"url", "about:blank"}}}}, 120);
    if (!opened || opened->value("isError", Json(false)) == true) {
      std::printf("浏览器没有打开页面：%s\n", opened ? talvi::dump_compact(*opened).c_str() : opened.error().c_str());
      return false;
    }
    std::vector<talvi::ProcessStamp> tree = talvi::process_descendants((*connection)->pid());
    processes = std::max(processes, tree.size() + 1);
    connection->reset();
    auto closing = Clock::now();
    pool.close({server.id, session});
    answers.push_back(ms_since(closing));
    auto answered = Clock::now();
    while (std::any_of(tree.begin(), tree.end(), talvi::stamped_running)) {
      if (ms_since(answered) > 30000) {
        std::printf("关闭 30 秒后仍有进程\n");
        return false;
      }
      ::usleep(1000);
    }
    after.push_back(ms_since(answered));
  }
  double answer = median(answers), gone = median(after);
  std::printf("closing a browser with a page open (%zu processes): the close answers in %.0f ms (longest %.0f); "
              "the last process is gone %.1f ms after the answer (longest %.1f)\n",
              processes, answer, *std::max_element(answers.begin(), answers.end()), gone,
              *std::max_element(after.begin(), after.end()));
  talvi::bench::table_row("MCP browser close, answer (ms)", talvi::bench::number(answer, "%.0f"), "-", "-", "-", true);
  talvi::bench::table_row("MCP browser close, answer to last process gone (ms)", talvi::bench::number(gone, "%.1f"),
                          "-", "-", "-", true);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!fs::exists(kPeers / "@playwright" / "mcp" / "package.json")) {
    std::printf("tests/mcp 里没有安装 @playwright/mcp：请先运行 scripts/install-deps.sh\n");
    return 1;
  }
  talvi::test::TempHome home;
  fs::path work = home.path() / "work";
  fs::create_directories(work);
  fs::create_directory_symlink(kPeers, work / "node_modules");
  (void)login_shell_path();  // asked once per process: not part of any start
  talvi::McpServer server = browser_server(work);
  if (!browser_host(current_augmented_path()).chromium) {
    std::printf("没有找到 chromium：请先运行 scripts/install-deps.sh\n");
    return 1;
  }
  bool holds = true;
  {
    McpPool pool;
    holds = start_figures(pool, server, rounds);
    holds = close_figures(pool, server, std::min(rounds, 5)) && holds;
  }
  return holds ? 0 : 1;
}
