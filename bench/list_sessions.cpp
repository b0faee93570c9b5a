// Listing 10,000 conversations: with no index (every file parsed) against a
// valid index (one index read and a stat per file).
//
// Prints the cold and warm times and their ratio. Goal: warm under 40 ms and
// under a tenth of cold.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "store/sessions.h"
#include "table_row.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSessions = 10000;
constexpr int kRounds = 7;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "talvi-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  fs::path home = pattern;
  ::setenv("TALVI_HOME", home.c_str(), 1);
  fs::create_directories(talvi::sessions_dir());

  // Conversations of a realistic size: a few turns with a tool call.
  auto start = Clock::now();
  for (int i = 0; i < kSessions; ++i) {
    talvi::Json session = talvi::new_session("整理下载文件夹里的照片 #" + std::to_string(i));
    session["updated"] = 1.7e9 + (i * 7919) % kSessions;
    session["messages"] = talvi::Json::array(
        {{{"role", "user"}, {"content", "请把下载文件夹里的照片按拍摄日期分到不同的文件夹。"}},
         {{"role", "assistant"},
          {"content", ""},
          {"tool_calls",
           {{{"id", "call_1"},
             {"type", "function"},
             {"function", {{"name", "list_dir"}, {"arguments", R"({"path":"~/Downloads"})"}}}}}}},
         {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", std::string(600, 'x')}, {"status", "ok"}},
         {{"role", "assistant"}, {"content", "已经按日期整理好了，共 42 张照片。"}}});
    if (auto saved = talvi::save_session(session); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
  }
  std::printf("created %d conversations in %.0f ms\n", kSessions, milliseconds_since(start));

  std::vector<double> cold, warm;
  size_t listed = 0;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(talvi::sessions_dir() / ".index.json");
    start = Clock::now();
    listed = talvi::list_sessions().size();
    cold.push_back(milliseconds_since(start));
    start = Clock::now();
    listed = std::min(listed, talvi::list_sessions().size());
    warm.push_back(milliseconds_since(start));
  }
  double cold_ms = median(cold);
  double warm_ms = median(warm);
  std::printf("listed %zu conversations\n", listed);
  std::printf("cold listing (no index):    %8.2f ms\n", cold_ms);
  std::printf("warm listing (valid index): %8.2f ms\n", warm_ms);
  std::printf("ratio warm/cold:            %8.3f  (goal: under 0.100, warm under 40 ms)\n", warm_ms / cold_ms);

  fs::remove_all(home);
  bool met = listed == kSessions && warm_ms < 40 && warm_ms < cold_ms / 10;
  talvi::bench::table_row("warm session listing (ms)", talvi::bench::number(warm_ms), talvi::bench::number(cold_ms),
                          talvi::bench::number(warm_ms / cold_ms, "%.3f"), "ratio under 0.1, under 40 ms", met);
  std::printf("%s\n", met ? "goal met" : "GOAL MISSED");
  return met ? 0 : 1;
}
