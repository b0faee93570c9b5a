// search_files against single-threaded ripgrep on the same tree.
//
// The tree: 20,000 text files of about 10 KB (about 200 MB in all) in 200
// folders, deterministic pseudo-random words, with a marker word planted in
// mixed case on a few lines. Both searches look for the marker without regard
// to case; each runs once to warm the page cache and then three times, and
// the medians are compared. Goal: search_files within twice the time of
// `rg -j1 -i`.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "tools/builtin.h"
#include "table_row.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr size_t kFileBytes = 10 * 1024;
constexpr int kRounds = 3;
constexpr double kGoalRatio = 2.0;
constexpr const char* kQuery = "zephyrquartz";
constexpr int kPlantEvery = 500;  // one file in this many holds the marker

// xorshift64*: the same text on every run.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }

 private:
  std::uint64_t state_;
};

constexpr const char* kWords[] = {
    "the",     "agent",   "reads",   "files",  "and",     "writes",  "answers", "while",  "model",  "streams",
    "tokens",  "into",    "buffer",  "return", "static",  "const",   "value",   "error",  "result", "string",
    "vector",  "path",    "folder",  "search", "query",   "line",    "number",  "offset", "limit",  "index",
    "quartz",  "zephyr",  "function", "class", "public",  "private", "include", "namespace", "int", "void",
    "岚舟",    "智能体",  "文件",    "搜索",   "目录",    "结果",    "lorem",   "ipsum",  "dolor",  "amet"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

std::string make_file(Random& random, bool plant) {
  std::string text;
  text.reserve(kFileBytes + 128);
  size_t plant_line = plant ? random.next() % 100 : SIZE_MAX;
  size_t line = 0;
  while (text.size() < kFileBytes) {
    size_t words = 6 + random.next() % 10;
    if (line == plant_line) text += "    // ZephyrQuartz marker ";
    for (size_t i = 0; i < words; ++i) {
      if (i > 0) text += ' ';
      text += kWords[random.next() % kWordCount];
    }
    text += '\n';
    ++line;
  }
  return text;
}

// Returns the number of planted lines.
int make_tree(const fs::path& root) {
  Random random(0x7A1B1ULL);
  int planted = 0;
  for (int folder = 0; folder < kFolders; ++folder) {
    char name[32];
    std::snprintf(name, sizeof name, "module%03d/src", folder);
    fs::path directory = root / name;
    fs::create_directories(directory);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      int index = folder * kFilesPerFolder + file;
      bool plant = index % kPlantEvery == 123;
      planted += plant;
      std::snprintf(name, sizeof name, "file%03d.txt", file);
      talvi::Fd fd(::open((directory / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd.valid() || !talvi::write_all(fd.get(), make_file(random, plant))) {
        std::fprintf(stderr, "cannot write %s\n", (directory / name).c_str());
        std::exit(1);
      }
    }
  }
  return planted;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double run_search_files(const fs::path& root, std::string& text) {
  talvi::RunContext context;
  context.workdir = root;
  std::atomic<bool> stop{false};
  context.stop = &stop;
  static const talvi::BuiltinTool tool = talvi::make_search_files();
  auto start = Clock::now();
  talvi::ToolOutcome outcome = tool.run(context, {{"query", kQuery}});
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  text = std::move(outcome.text);
  return seconds;
}

// rg -j1 -i {query} {root} with its output thrown away; -1 when it failed.
double run_ripgrep(const fs::path& root) {
  std::vector<std::string> words = {"rg", "-j1", "-i", kQuery, root.string()};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "talvi-bench-search-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path base = fs::canonical(pattern);
  const fs::path tree = base / "tree";
  ::setenv("TALVI_HOME", (base / "home").c_str(), 1);

  auto generation = Clock::now();
  int planted = make_tree(tree);
  std::printf("tree: %d files, %.0f MB, %d planted lines, made in %.1f s\n", kFolders * kFilesPerFolder,
              kFolders * kFilesPerFolder * static_cast<double>(kFileBytes) / 1e6, planted,
              std::chrono::duration<double>(Clock::now() - generation).count());

  int status = 0;
  std::string text;
  std::vector<double> ours;
  std::vector<double> reference;
  for (int round = 0; round <= kRounds; ++round) {  // round 0 warms the cache
    double mine = run_search_files(tree, text);
    double theirs = run_ripgrep(tree);
    if (theirs < 0) {
      std::fprintf(stderr, "rg failed or is missing (scripts/install-deps.sh installs it)\n");
      status = 1;
      break;
    }
    if (round > 0) {
      ours.push_back(mine);
      reference.push_back(theirs);
    }
  }
  std::string expected_head = tree.string() + " 中找到 " + std::to_string(planted) + " 条结果：";
  if (status == 0 && !text.starts_with(expected_head)) {
    std::fprintf(stderr, "unexpected result: %s\n", text.substr(0, 300).c_str());
    status = 1;
  }
  if (status == 0) {
    double mine = median(ours);
    double theirs = median(reference);
    double ratio = mine / theirs;
    std::printf("search_files: %.1f ms (median of %d)\n", mine * 1000, kRounds);
    std::printf("rg -j1 -i:    %.1f ms (median of %d)\n", theirs * 1000, kRounds);
    std::printf("ratio: %.2f (goal: at most %.1f) — %s\n", ratio, kGoalRatio,
                ratio <= kGoalRatio ? "goal met" : "GOAL MISSED");
    if (ratio > kGoalRatio) status = 1;
    talvi::bench::table_row("search_files (ms)", talvi::bench::number(mine * 1000, "%.1f"),
                            talvi::bench::number(theirs * 1000, "%.1f"), talvi::bench::number(ratio),
                            "ratio at most " + talvi::bench::number(kGoalRatio, "%.1f"), ratio <= kGoalRatio);
  }

  std::error_code error;
  fs::remove_all(base, error);
  return status;
}
