// search_files: file names by glob, file contents by query, or the largest
// files of a tree.
//
// One walk serves all three: depth first from the root, each directory's
// entries in byte order of their names, files and folders interleaved, a
// folder entered where it falls in that order. Output follows the walk, so it
// is the same on every run over an unchanged tree. Symbolic links are neither
// followed nor reported: a link inside the working directory could otherwise
// hand out files from a protected place. Folders the tools may not touch (the
// data home, key folders) are left out as the walk meets them, so that a
// working directory that holds one does not open it to a search.
//
// Everything runs on the run's thread; the stop flag, the clock and the entry
// count are checked before every entry.
#include "tools/search.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "agent/paths.h"
#include "tools/args.h"
#include "tools/builtin.h"
#include "tools/glob.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(20);
constexpr std::uint64_t kMaxEntries = 100000;
constexpr size_t kMaxPathResults = 300;
constexpr size_t kMaxLineResults = 200;
constexpr std::uint64_t kMaxFileBytes = 2000000;
constexpr size_t kBinaryProbeBytes = 8192;  // a zero byte in these makes a file binary
constexpr size_t kMaxLineCharacters = 200;
constexpr std::int64_t kMaxLargest = 100;

// The first read of a file: most source files fit, and a binary file is
// recognised before the rest of it is read.
constexpr size_t kFirstReadBytes = 128 * 1024;

// The JIT's own stack for the query: enough for deeply nested expressions.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

constexpr std::array<std::string_view, 9> kSkippedFolderNames = {
    "node_modules", "__pycache__", "venv", "target", "dist", "build", "vendor", "Pods", "DerivedData"};

// Application bundles and media libraries: opaque packages on the Mac.
constexpr std::array<std::string_view, 12> kSkippedSuffixes = {
    ".app",       ".photoslibrary", ".photolibrary", ".musiclibrary", ".tvlibrary", ".imovielibrary",
    ".fcpbundle", ".logicx",        ".xcarchive",    ".framework",    ".bundle",    ".band"};

// Mounted volumes, the system and device files. /proc and /sys are the Linux
// counterparts of /dev: endless or blocking pseudo-files.
constexpr std::array<std::string_view, 7> kSkippedRootFolders = {"/Volumes", "/System", "/private", "/dev",
                                                                 "/Library", "/proc",   "/sys"};

constexpr const char* kCutNote = "（结果过多或搜索超时，已截断，请缩小范围）";
constexpr const char* kLargestCutNote = "，文件太多已提前停止，结果可能不完整";

// Constructs whose result depends on what lies beyond the line: assertions on
// the subject's ends, lookarounds, atomic and possessive parts (which do not
// give back what they took past a line end), verbs and conditions.
constexpr std::array<std::string_view, 15> kLineSensitive = {
    "\\A", "\\z", "\\Z", "\\G", "(?=", "(?!", "(?<=", "(?<!", "(?>", "(?(", "(*", "*+", "++", "?+", "}+"};

using Clock = std::chrono::steady_clock;

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool has_skipped_suffix(std::string_view name) {
  return std::any_of(kSkippedSuffixes.begin(), kSkippedSuffixes.end(),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

pcre2_code* compile(std::string_view pattern, std::uint32_t options, pcre2_compile_context* context) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error_code,
                       &error_offset, context);
}

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// ----------------------------------------------------------------------------
// The walk.

struct WalkLimits {
  Clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;
};

// A regular file met by the walk. `directory` stays open for the visit.
struct FileEntry {
  int directory = -1;
  const char* name = nullptr;
  std::string_view relative;  // from the root, "/" between components
};

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Walks one tree once. on_file answers false to end the walk.
class TreeWalk {
 public:
  TreeWalk(const fs::path& root, const ToolPaths& paths, WalkLimits limits)
      : root_(root.string()),
        paths_(paths),
        home_(paths.home()),
        home_library_((paths.home() / "Library").string()),
        check_cloud_(!in_cloud_storage(root, paths.home())),
        limits_(limits) {}

  // False when the walk ended early: a limit, the stop flag or on_file.
  bool run(const std::function<bool(const FileEntry&)>& on_file) {
    on_file_ = &on_file;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    relative_.clear();
    return walk(fd);
  }

  // Whether a limit or the stop flag (not on_file) ended the walk.
  bool hit_limit() const { return hit_limit_; }

 private:
  struct Entry {
    std::string name;
    unsigned char type;
  };

  bool must_stop() {
    if ((limits_.stop && limits_.stop->load(std::memory_order_relaxed)) || entries_ >= kMaxEntries ||
        Clock::now() >= limits_.deadline) {
      hit_limit_ = true;
      return true;
    }
    return false;
  }

  std::string absolute() const { return root_ == "/" ? "/" + relative_ : root_ + "/" + relative_; }

  // Paths that are skipped wherever the walk meets them; the root itself is
  // never tested, so a root inside one of them is searched.
  bool skipped_place(const std::string& absolute) const {
    if (listed(kSkippedRootFolders, absolute) || absolute == home_library_) return true;
    return check_cloud_ && in_cloud_storage(fs::path(absolute), home_);
  }

  // Whether the tools may not touch the folder `absolute`. Asked for every
  // folder before the walk enters it; files need no question of their own,
  // since in a folder the tools may use only a file's own name can protect
  // it (".ssh" and the like), and hidden names are skipped anyway.
  bool refused(const std::string& absolute) const { return !paths_.check(fs::path(absolute)); }

  // Takes ownership of `fd`.
  bool walk(int fd) {
    std::unique_ptr<DIR, CloseDirectory> directory(::fdopendir(fd));
    if (!directory) {
      ::close(fd);
      return true;
    }
    std::vector<Entry> entries;
    // Enough names for the rest of the entry budget: a folder of millions
    // ends the walk inside it anyway.
    const std::uint64_t budget = kMaxEntries - std::min(entries_, kMaxEntries) + 1;
    while (dirent* item = ::readdir(directory.get())) {
      std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), item->d_type});
      if (entries.size() >= budget) break;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    const int dir_fd = ::dirfd(directory.get());
    const size_t base_length = relative_.size();
    for (const Entry& entry : entries) {
      if (must_stop()) return false;
      ++entries_;
      if (entry.name.front() == '.' || has_skipped_suffix(entry.name)) continue;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat info;
        if (::fstatat(dir_fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;

      relative_.resize(base_length);
      if (base_length > 0) relative_ += '/';
      relative_ += entry.name;
      if (type == DT_REG) {
        if (!(*on_file_)({dir_fd, entry.name.c_str(), relative_})) return false;
        continue;
      }
      if (listed(kSkippedFolderNames, entry.name)) continue;
      if (std::string path = absolute(); skipped_place(path) || refused(path)) continue;
      int child = ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0 && !walk(child)) return false;
    }
    relative_.resize(base_length);
    return true;
  }

  const std::string root_;
  const ToolPaths& paths_;
  const fs::path home_;
  const std::string home_library_;
  const bool check_cloud_;  // false when the root itself lies in cloud storage
  const WalkLimits limits_;
  const std::function<bool(const FileEntry&)>* on_file_ = nullptr;
  std::string relative_;
  std::uint64_t entries_ = 0;
  bool hit_limit_ = false;
};

// ----------------------------------------------------------------------------
// Reading files for the query.

// Reads a regular file of at most kMaxFileBytes into `buffer` (kMaxFileBytes
// long). Nothing when it cannot be read, is too large or is binary.
std::optional<std::string_view> read_text_file(const FileEntry& file, char* buffer) {
  // O_NONBLOCK: the entry may have turned into a FIFO since it was listed.
  Fd fd(::openat(file.directory, file.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) return std::nullopt;

  const size_t wanted = static_cast<size_t>(info.st_size);
  size_t length = 0;
  bool probed = false;
  while (length < wanted) {
    size_t chunk = probed ? wanted - length : std::min(wanted, kFirstReadBytes) - length;
    ssize_t got = ::read(fd.get(), buffer + length, chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // the file shrank since fstat
    length += static_cast<size_t>(got);
    if (!probed && length >= std::min(wanted, kBinaryProbeBytes)) {
      if (std::memchr(buffer, 0, std::min(length, kBinaryProbeBytes))) return std::nullopt;
      probed = true;
    }
  }
  if (!probed && std::memchr(buffer, 0, std::min(length, kBinaryProbeBytes))) return std::nullopt;
  return std::string_view(buffer, length);
}

// ----------------------------------------------------------------------------
// The three searches.

struct SearchRequest {
  fs::path root;
  const ToolPaths* paths = nullptr;
  std::string glob_text;
  std::string query;
  WalkLimits limits;
};

bool glob_accepts(const Glob& glob, const FileEntry& file) {
  return glob.matches(glob.matches_paths() ? file.relative : std::string_view(file.name));
}

std::string found_text(const SearchRequest& request, const std::vector<std::string>& results, bool cut) {
  if (results.empty()) {
    std::string text = "在 " + request.root.string() + " 中没有找到匹配（glob=" + request.glob_text;
    if (!request.query.empty()) text += "，query=" + request.query;
    return text + "）";
  }
  std::string text = request.root.string() + " 中找到 " + std::to_string(results.size()) + " 条结果" +
                     (cut ? kCutNote : "") + "：\n";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text += '\n';
    text += results[i];
  }
  return text;
}

std::string search_names(const SearchRequest& request) {
  Glob glob(request.glob_text);
  std::vector<std::string> results;
  TreeWalk walk(request.root, *request.paths, request.limits);
  bool complete = walk.run([&](const FileEntry& file) {
    if (!glob_accepts(glob, file)) return true;
    results.emplace_back(file.relative);
    return results.size() < kMaxPathResults;
  });
  return found_text(request, results, !complete);
}

std::string search_contents(const SearchRequest& request) {
  Glob glob(request.glob_text);
  LineMatcher matcher(request.query);
  auto buffer = std::make_unique_for_overwrite<char[]>(kMaxFileBytes);
  std::vector<std::string> results;
  TreeWalk walk(request.root, *request.paths, request.limits);
  bool complete = walk.run([&](const FileEntry& file) {
    if (!glob_accepts(glob, file)) return true;
    auto text = read_text_file(file, buffer.get());
    if (!text) return true;
    matcher.for_each_matching_line(*text, [&](std::uint64_t number, std::string_view line) {
      std::string result(file.relative);
      result += ':';
      result += std::to_string(number);
      result += ": ";
      result += utf8_prefix(line, kMaxLineCharacters);
      results.push_back(std::move(result));
      return results.size() < kMaxLineResults;
    });
    return results.size() < kMaxLineResults;
  });
  return found_text(request, results, !complete);
}

std::string list_largest(const SearchRequest& request, size_t count) {
  struct Sized {
    std::uint64_t size;
    std::string path;
  };
  Glob glob(request.glob_text);
  std::vector<Sized> files;
  TreeWalk walk(request.root, *request.paths, request.limits);
  walk.run([&](const FileEntry& file) {
    if (!glob_accepts(glob, file)) return true;
    struct stat info;
    if (::fstatat(file.directory, file.name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return true;
    files.push_back({static_cast<std::uint64_t>(info.st_size), std::string(file.relative)});
    return true;
  });
  if (files.empty()) return "在 " + request.root.string() + " 中没有找到文件";

  // Equal sizes keep the walk's order.
  std::stable_sort(files.begin(), files.end(), [](const Sized& a, const Sized& b) { return a.size > b.size; });
  size_t shown = std::min(count, files.size());
  std::string text = request.root.string() + " 中最大的 " + std::to_string(count) + " 个文件（共检查 " +
                     std::to_string(files.size()) + " 个" + (walk.hit_limit() ? kLargestCutNote : "") +
                     "；已跳过 ~/Library、云盘、外接盘和 App 包）：";
  for (size_t i = 0; i < shown; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "\n%3zu. %10s  ", i + 1, size_text(files[i].size).c_str());
    text += line;
    text += files[i].path;
  }
  return text;
}

ToolOutcome search_files(RunContext& context, const Json& arguments) {
  ToolPaths paths(context.workdir);
  auto root = paths.resolve(text_arg(arguments, "path"));
  if (!root) return ToolOutcome::failed(root.error());
  std::error_code error;
  if (!fs::is_directory(*root, error)) return ToolOutcome::failed(root->string() + " 不是目录");

  SearchRequest request;
  request.root = *root;
  request.paths = &paths;
  request.glob_text = text_arg(arguments, "glob");
  if (request.glob_text.empty()) request.glob_text = "*";
  request.query = text_arg(arguments, "query");
  request.limits = {Clock::now() + kTimeLimit, context.stop};

  std::string text;
  if (auto largest = integer_arg(arguments, "largest"))
    text = list_largest(request, static_cast<size_t>(std::clamp<std::int64_t>(*largest, 1, kMaxLargest)));
  else if (request.query.empty())
    text = search_names(request);
  else
    text = search_contents(request);
  // Names and lines need not be UTF-8; the model is sent text.
  if (!utf8_valid(text)) text = lossy_utf8(text);
  return ToolOutcome::ok(std::move(text));
}

}  // namespace

// ----------------------------------------------------------------------------
// LineMatcher.

LineMatcher::LineMatcher(std::string_view query) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> compile_context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  // "\r\n" ends a line as "\n" does, so "$" holds before either.
  if (compile_context) pcre2_set_newline(compile_context.get(), PCRE2_NEWLINE_ANYCRLF);
  constexpr std::uint32_t kText = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_CASELESS;
  code_ = compile(query, kText | PCRE2_MULTILINE, compile_context.get());
  if (!code_) {
    literal_ = true;
    code_ = compile(query, kText | PCRE2_LITERAL, compile_context.get());
    // A query that is not UTF-8 itself: its bytes, ASCII letters in any case.
    if (!code_) code_ = compile(query, PCRE2_CASELESS | PCRE2_LITERAL, compile_context.get());
  }
  line_by_line_ = !literal_ && needs_line_by_line(query);
  if (!code_) return;
  jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  data_ = pcre2_match_data_create(1, nullptr);
  context_ = pcre2_match_context_create(nullptr);
  jit_stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  if (context_ && jit_stack_) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
}

LineMatcher::~LineMatcher() {
  pcre2_jit_stack_free(jit_stack_);
  pcre2_match_context_free(context_);
  pcre2_match_data_free(data_);
  pcre2_code_free(code_);
}

// The match count, or a negative PCRE2 code. Errors such as a match limit
// reached by a runaway expression count as no match.
int LineMatcher::match(std::string_view subject, size_t offset) const {
  if (!code_ || !data_) return PCRE2_ERROR_NOMATCH;
  auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  if (jit_) return pcre2_jit_match(code_, text, subject.size(), offset, 0, data_, context_);
  return pcre2_match(code_, text, subject.size(), offset, 0, data_, context_);
}

bool LineMatcher::matches(std::string_view line) const { return match(line, 0) >= 0; }

void LineMatcher::each_line_alone(std::string_view text,
                                  const std::function<bool(std::uint64_t, std::string_view)>& on_line) const {
  std::uint64_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    const void* newline = std::memchr(text.data() + start, '\n', text.size() - start);
    size_t end = newline ? static_cast<const char*>(newline) - text.data() : text.size();
    std::string_view line = without_carriage_return(text.substr(start, end - start));
    ++number;
    if (matches(line) && !on_line(number, line)) return;
    start = end + 1;
  }
}

void LineMatcher::for_each_matching_line(std::string_view text,
                                         const std::function<bool(std::uint64_t, std::string_view)>& on_line) const {
  if (!code_ || text.empty()) return;
  if (line_by_line_) return each_line_alone(text, on_line);

  const char* const data = text.data();
  std::uint64_t number = 1;  // the number of the line that starts at `counted`
  size_t counted = 0;
  size_t start = 0;  // always the start of a line
  while (start < text.size()) {
    if (match(text, start) < 0) return;
    size_t begin = pcre2_get_ovector_pointer(data_)[0];
    size_t line_start = start;
    if (begin > start) {
      const void* newline = ::memrchr(data + start, '\n', begin - start);
      if (newline) line_start = static_cast<const char*>(newline) - data + 1;
    }
    if (line_start >= text.size()) return;  // an empty match after the final line end
    const void* newline = std::memchr(data + begin, '\n', text.size() - begin);
    size_t line_end = newline ? static_cast<const char*>(newline) - data : text.size();

    number += static_cast<std::uint64_t>(std::count(data + counted, data + line_start, '\n'));
    counted = line_start;
    // The whole-text match may reach past the line or lean on what lies
    // beyond it: the line decides on its own.
    std::string_view line = without_carriage_return(text.substr(line_start, line_end - line_start));
    if (matches(line) && !on_line(number, line)) return;
    start = line_end + 1;
  }
}

bool needs_line_by_line(std::string_view expression) {
  return std::any_of(kLineSensitive.begin(), kLineSensitive.end(),
                     [&](std::string_view marker) { return expression.find(marker) != std::string_view::npos; });
}

std::string size_text(std::uint64_t bytes) {
  constexpr double kKilo = 1024.0;
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024ull * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / kKilo);
  } else if (bytes < 1024ull * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (kKilo * kKilo));
  } else {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (kKilo * kKilo * kKilo));
  }
  return text;
}

BuiltinTool make_search_files() {
  Json properties = {
      {"query", {{"type", "string"}, {"description", "要搜索的内容（正则或普通文本），留空则只按文件名查找"}}},
      {"glob", {{"type", "string"}, {"description", "文件名通配符，如 *.py、src/**/*.rs，默认 *"}}},
      {"path", {{"type", "string"}, {"description", "搜索根目录，默认工作目录"}}},
      {"largest", {{"type", "integer"}, {"description", "列出体积最大的 N 个文件（1–100），此时忽略 query"}}}};
  BuiltinTool tool;
  tool.name = "search_files";
  tool.definition = make_definition(
      tool.name,
      "在目录中递归搜索：按文件名通配符查找文件，和/或按正则搜索文件内容（不区分大小写），返回「路径:行号: "
      "内容」；设置 largest 可列出体积最大的 N 个文件（找大文件、清理磁盘时用它，不要用 shell 的 "
      "find/du）。会跳过 .git、node_modules、~/Library（iCloud 和其他网盘、其他 App "
      "的数据）、外接盘、App 包和二进制文件；要搜这些位置时把 path 指到里面。",
      std::move(properties));
  tool.run = [](RunContext& context, const Json& arguments) {
    try {
      return search_files(context, arguments);
    } catch (const std::exception& error) {
      return ToolOutcome::failed(std::string("工具执行出错：") + error.what());
    }
  };
  return tool;
}

}  // namespace talvi
