// MCP servers through the pool, each figure against a reference measured in
// the same run with the scripted stdio server (tests/support):
// - tools/call of a 1 KiB and an 8 MiB echo through a pooled connection,
//   against the bench's own exchange over plain pipes with a second process
//   of the same server (the same JSON written and parsed; goal: at most 1.3×);
// - a turn's cold tool listing of 6 servers (started in parallel) against
//   starting the same 6 one by one (goal: at most 0.7× on 2 cores);
// - the warm listing's cost over the built-in tools alone (goal: under 1 ms);
// - 20 stops during a long call: the longest from the stop to the call's end
//   (goal: at most 200 ms plus one round trip).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/types.h"
#include "base/child.h"
#include "front/tool_registry.h"
#include "support/temp_home.h"
#include "table_row.h"
#include "tools/builtin.h"
#include "tools/mcp/launch.h"
#include "tools/mcp/pool.h"
#include "tools/mcp/tools.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvi::Json;
using namespace talvi::mcp;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

talvi::McpServer script_server(const std::string& id) {
  talvi::McpServer server;
  server.id = id;
  server.name = id;
  // The system's Python itself: a version manager's shim in front of it
  // (pyenv) costs more than the server's whole start and would be measured
  // instead of the pool.
  server.command = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  server.args = {MCP_SCRIPT_SERVER};
  server.enabled = true;
  return server;
}

// The same server spoken to over bare pipes: one line out, one line back.
class PlainExchange {
 public:
  PlainExchange() {
    auto options = launch_options(script_server("plain"), script_server("plain").args, talvi::Proxy{});
    child_.emplace(std::move(*talvi::ChildProcess::start(*options)));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    call({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", Json::object()}});
  }

  Json call(const Json& request) {
    std::string line = talvi::dump_compact(request) + "\n";
    (void)talvi::write_all(in_.get(), line);
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        Json answer = talvi::parse_json_or_discarded(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 1);
        if (!answer.is_discarded()) return answer;
        continue;
      }
      char chunk[65536];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return Json();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::optional<talvi::ChildProcess> child_;
  talvi::Fd in_, out_;
  std::string buffer_;
};

bool echo_figures(double& worst_ratio, double& round_trip_ms) {
  McpPool pool;
  auto connection = pool.get_or_start(StartContext{}, script_server("echo"), false);
  if (!connection) {
    std::printf("无法启动脚本服务：%s\n", connection.error().c_str());
    return false;
  }
  PlainExchange plain;
  bool holds = true;
  worst_ratio = 0;
  for (size_t size : {size_t(1) << 10, size_t(8) << 20}) {
    std::string text(size, 'a');
    Json arguments = {{"text", text}};
    int rounds = size > 4096 ? 7 : 301;
    std::vector<double> pooled, bare;
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      auto result = (*connection)->request("tools/call", {{"name", "echo"}, {"arguments", arguments}}, 300);
      pooled.push_back(ms_since(start));
      if (!result) return false;
      start = Clock::now();
      Json answer = plain.call({{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"},
                                {"params", {{"name", "echo"}, {"arguments", arguments}}}});
      bare.push_back(ms_since(start));
    }
    double value = median(pooled), reference = median(bare), ratio = value / reference;
    if (size == 1024) round_trip_ms = value;
    worst_ratio = std::max(worst_ratio, ratio);
    std::string label = size == 1024 ? "1 KiB" : "8 MiB";
    std::printf("echo %s: pool %.3f ms, plain pipes %.3f ms, ratio %.2f\n", label.c_str(), value, reference, ratio);
    talvi::bench::table_row("MCP tools/call echo " + label + " (ms)", talvi::bench::number(value, "%.3f"),
                            talvi::bench::number(reference, "%.3f"), talvi::bench::number(ratio), "<= 1.3",
                            ratio <= 1.3);
    holds = holds && ratio <= 1.3;
  }
  return holds;
}

bool listing_figures() {
  talvi::Config config;
  for (int i = 0; i < 6; ++i) config.mcp.push_back(script_server("s" + std::to_string(i)));
  talvi::RunContext context;
  context.config = &config;

  std::vector<double> parallel, serial;
  for (int round = 0; round < 3; ++round) {
    mcp_pool().shutdown_all();
    auto start = Clock::now();
    size_t listed = turn_definitions(context).size();
    parallel.push_back(ms_since(start));
    if (listed != 6 * 12) {
      std::printf("并行启动只列出了 %zu 个工具\n", listed);
      return false;
    }
    McpPool one_by_one;
    start = Clock::now();
    for (const auto& server : config.mcp)
      if (!one_by_one.get_or_start(StartContext{}, server, false)) return false;
    serial.push_back(ms_since(start));
  }
  double cold = median(parallel), reference = median(serial), ratio = cold / reference;
  std::printf("cold listing of 6 servers: %.1f ms in parallel, %.1f ms one by one, ratio %.2f\n", cold, reference,
              ratio);
  talvi::bench::table_row("MCP cold listing, 6 servers (ms)", talvi::bench::number(cold, "%.1f"),
                          talvi::bench::number(reference, "%.1f"), talvi::bench::number(ratio), "<= 0.7",
                          ratio <= 0.7);

  // Warm: every server is running; the listing only looks them up.
  talvi::ToolRegistry standard = talvi::standard_registry();
  talvi::ToolRegistry builtin;
  builtin.add(talvi::builtin_family());
  constexpr int kCalls = 2000;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) (void)standard.build_tool_list(context);
  double with_mcp = ms_since(start) / kCalls;
  start = Clock::now();
  for (int i = 0; i < kCalls; ++i) (void)builtin.build_tool_list(context);
  double alone = ms_since(start) / kCalls;
  double extra = with_mcp - alone;
  std::printf("warm listing: %.3f ms with 6 servers, %.3f ms built-in only, %.3f ms more\n", with_mcp, alone, extra);
  talvi::bench::table_row("MCP warm listing over built-in (ms)", talvi::bench::number(extra, "%.3f"),
                          talvi::bench::number(alone, "%.3f"), "-", "< 1", extra < 1.0);
  mcp_pool().shutdown_all();
  return ratio <= 0.7 && extra < 1.0;
}

bool stop_figures(double round_trip_ms) {
  McpPool pool;
  auto connection = pool.get_or_start(StartContext{}, script_server("slow"), false);
  if (!connection) return false;
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> stop{false};
    Clock::time_point stopped_at;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + 13 * i));
      stopped_at = Clock::now();
      stop = true;
    });
    auto result = (*connection)->request("tools/call", {{"name", "slow"}, {"arguments", {{"seconds", 30}}}}, 300, &stop);
    auto ended = Clock::now();
    stopper.join();
    if (result || result.error() != "已停止") return false;
    worst = std::max(worst, std::chrono::duration<double, std::milli>(ended - stopped_at).count());
  }
  double goal = 200 + round_trip_ms;
  std::printf("20 stops during a long call: longest %.1f ms (goal %.1f ms)\n", worst, goal);
  talvi::bench::table_row("MCP stop during a call, longest of 20 (ms)", talvi::bench::number(worst, "%.1f"), "-", "-",
                          "<= " + talvi::bench::number(goal, "%.1f"), worst <= goal);
  return worst <= goal;
}

}  // namespace

int main() {
  talvi::test::TempHome home;
  double ratio = 0, round_trip = 0;
  bool holds = echo_figures(ratio, round_trip);
  holds = listing_figures() && holds;
  holds = stop_figures(round_trip) && holds;
  return holds ? 0 : 1;
}
