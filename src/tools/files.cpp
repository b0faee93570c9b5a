// The file tools: read_file, write_file, edit_file and list_dir. Every path
// goes through the tool-path rules first; the changing tools ask the approval
// policy with a diff of what they are about to do.
//
// Called on the run's thread; they keep nothing between calls.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approval.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "agent/paths.h"
#include "tools/builtin.h"
#include "tools/diff.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

// A zero byte among the first this many bytes marks a binary file.
constexpr size_t kBinaryProbeBytes = 8192;

// read_file: lines per call by default and at most, characters per line and per result.
constexpr std::int64_t kDefaultLines = 500;
constexpr std::int64_t kMaxLines = 5000;
constexpr size_t kLineChars = 2000;
constexpr size_t kReadChars = 40000;

// read_file reads at most this much of a file: more than kMaxLines lines of
// kLineChars characters of four bytes each, so that one call can always fill
// its output from the start of any file and count the lines after them. Of a
// longer file only the lines in this first part can be read; memory and time
// stay bounded whatever the file's size.
constexpr size_t kReadBytes = 48 * 1024 * 1024;
static_assert(kReadBytes > kMaxLines * kLineChars * 4);

// edit_file works on the whole file and write_file shows the whole change:
// files above this size are not edited, and their old text is not diffed.
// The diff and the approval question are meant to be read by a person.
constexpr size_t kEditBytes = 10 * 1024 * 1024;

// What the user and the model see of a change.
constexpr size_t kApprovalDiffChars = 6000;
constexpr size_t kNewFileChars = 3000;
constexpr size_t kEditResultDiffChars = 4000;

// list_dir shows this many entries at most.
constexpr size_t kListEntries = 300;

// The lines of a text without their line ends ("\n", or "\r\n"); a final
// line end does not start another line, so "" has none and "a\n" has one.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// At most the first `limit` bytes of a regular text file: the read failure,
// the refusal of anything but a regular file and that of a binary file are
// the user's texts.
Result<FileHead> read_text_file(const fs::path& path, size_t limit) {
  auto head = read_regular_file(path, limit);
  if (!head) return std::unexpected(head.error());
  if (std::string_view(head->bytes).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos)
    return fail(path.string() + " 是二进制文件（" + std::to_string(head->size) + " 字节），无法按文本读取");
  return head;
}

// Writes `bytes` over `path` where it stands, creating it (0666 before the
// process mask) when it is missing. The error is the system's text.
Status write_in_place(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(errno_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::close(fd.release()) != 0) return fail(errno_text(errno));
  return {};
}

// Replaces the existing file `path` so that a crash leaves the old or the new
// content, never a mix: ".{name}.talvi-{8 hex}.tmp" beside it, flushed, given
// the old file's permission bits, renamed over it. When the rename itself is
// refused the file is overwritten in place instead. The error is the
// system's text.
Status replace_keeping_mode(const fs::path& path, std::string_view bytes) {
  std::string name = path.filename().string();
  if (name.empty()) name = "file";
  fs::path temp = path.parent_path() / ("." + name + ".talvi-" + random_hex(8) + ".tmp");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errno_text(errno));
  auto abandon = [&](std::string text) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  if (auto written = write_all(fd.get(), bytes); !written) return abandon(written.error());
  if (::fsync(fd.get()) != 0) return abandon(errno_text(errno));
  // File systems without Unix modes (FAT on a USB stick) refuse fchmod; the
  // content still matters more than the bits there.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) ::fchmod(fd.get(), info.st_mode & 07777);
  if (::close(fd.release()) != 0) return abandon(errno_text(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return write_in_place(path, bytes);
  }
  // The rename survives a power loss only once the directory is on disk too.
  Fd directory(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
  return {};
}

std::string size_text(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr double kKb = 1024.0;
  auto value = static_cast<double>(bytes);
  char text[32];
  if (bytes < 1024ull * 1024)
    std::snprintf(text, sizeof text, "%.1f KB", value / kKb);
  else if (bytes < 1024ull * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MB", value / (kKb * kKb));
  else
    std::snprintf(text, sizeof text, "%.1f GB", value / (kKb * kKb * kKb));
  return text;
}

// A failure inside a tool goes back to the model; it never ends the run.
template <class Tool>
ToolOutcome guarded(Tool tool, RunContext& context, const Json& arguments) {
  try {
    return tool(context, arguments);
  } catch (const std::exception& error) {
    return ToolOutcome::failed(std::string("工具执行出错：") + error.what());
  }
}

// One numbered line as read_file shows it, cut to kLineChars characters.
// Lines are split on the raw bytes ("\n" is never part of a longer UTF-8
// character), and a line's first kLineChars characters lie within its first
// kLineChars * 4 bytes, so only those are decoded.
std::string shown_line(std::int64_t number, std::string_view line) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%5lld  ", static_cast<long long>(number));
  return prefix + utf8_prefix(lossy_utf8(line.substr(0, kLineChars * 4)), kLineChars) + "\n";
}

ToolOutcome read_lines(RunContext& context, const Json& arguments) {
  auto path = resolve_tool_path(context.workdir, text_arg(arguments, "path"));
  if (!path) return ToolOutcome::failed(path.error());
  auto head = read_text_file(*path, kReadBytes);
  if (!head) return ToolOutcome::failed(head.error());
  std::string_view text = head->bytes;
  // Of a file longer than what was read, the lines that were read whole; a
  // single line longer than all of it is kept, since it is cut anyway.
  const bool cut = !head->complete;
  if (const void* last_end = cut ? ::memrchr(text.data(), '\n', text.size()) : nullptr)
    text = text.substr(0, static_cast<const char*>(last_end) - text.data() + 1);
  if (text.empty()) return ToolOutcome::ok(path->string() + "（空文件）");

  std::int64_t offset = std::max<std::int64_t>(integer_arg(arguments, "offset").value_or(1), 1);
  std::int64_t limit = kDefaultLines;
  if (auto given = integer_arg(arguments, "limit")) limit = std::clamp<std::int64_t>(*given, 1, kMaxLines);

  // Counts every line and keeps only the shown ones: never a list of all.
  std::string out;
  std::int64_t total = 0;
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++total;
    if (total >= offset && total - offset < limit) out += shown_line(total, line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // How much of the file the count covers: all of it, or its beginning.
  const std::string counted = cut ? "文件有 " + size_text(head->size) + "，只读取了开头的 " + std::to_string(total) + " 行"
                                  : "共 " + std::to_string(total) + " 行";
  if (offset > total)
    return ToolOutcome::failed(cut ? "offset 超出范围：文件有 " + size_text(head->size) + "，只能读取开头的 " +
                                         std::to_string(total) + " 行"
                                   : "offset 超出范围：文件共 " + std::to_string(total) + " 行");

  std::int64_t last = std::min(total, offset + limit - 1);
  std::string shown = "已显示 " + std::to_string(offset) + "-" + std::to_string(last) + " 行";
  if (last < total)
    out += "…（" + counted + (cut ? "；" : "，") + shown + "，可用 offset=" + std::to_string(last + 1) + " 继续读取）";
  else if (cut)
    out += "…（" + counted + "；" + shown + "，更后面的内容超出了 read_file 的读取范围）";
  return ToolOutcome::ok(middle_cut(out, kReadChars));
}

ToolOutcome write_whole(RunContext& context, const Json& arguments) {
  auto path = resolve_tool_path(context.workdir, text_arg(arguments, "path"));
  if (!path) return ToolOutcome::failed(path.error());
  std::string content = text_arg(arguments, "content");
  size_t line_count = text_lines(content).size();

  std::error_code error;
  bool existing = fs::exists(fs::symlink_status(*path, error));
  std::string detail;
  if (existing) {
    auto old = read_regular_file(*path, kEditBytes);
    if (!old) return ToolOutcome::failed(old.error());
    if (old->complete)
      detail = "覆盖已有文件 " + path->string() + "\n\n" +
               middle_cut(unified_diff(lossy_utf8(old->bytes), content, path->string()), kApprovalDiffChars);
    else
      detail = "覆盖已有文件 " + path->string() + "（原文件有 " + size_text(old->size) + "，太大，不显示差异；新内容 " +
               std::to_string(line_count) + " 行）\n\n" + middle_cut(content, kNewFileChars);
  } else {
    detail = "新建文件 " + path->string() + "（" + std::to_string(line_count) + " 行）\n\n" +
             middle_cut(content, kNewFileChars);
  }
  if (auto allowed = ask_approval(context, "write", "写入文件", detail, false); !allowed)
    return ToolOutcome::rejected(allowed.error());

  fs::create_directories(path->parent_path(), error);
  if (error) return ToolOutcome::failed("写入失败：" + error.message());
  auto written = existing ? replace_keeping_mode(*path, content) : write_in_place(*path, content);
  if (!written) return ToolOutcome::failed("写入失败：" + written.error());
  return ToolOutcome::ok("已写入 " + path->string() + "（" + std::to_string(line_count) + " 行，" +
                         std::to_string(content.size()) + " 字节）");
}

size_t count_occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// "\n相似的行：\n" and up to three lines of the file that hold the first
// non-empty line of old_string; "" when there are none.
std::string similar_lines(std::string_view file_text, std::string_view old_string) {
  std::string_view needle;
  for (auto line : text_lines(old_string)) {
    needle = trim_view(line);
    if (!needle.empty()) break;
  }
  if (needle.empty()) return {};
  std::vector<std::string> found;
  auto lines = text_lines(file_text);
  for (size_t i = 0; i < lines.size() && found.size() < 3; ++i)
    if (lines[i].find(needle) != std::string_view::npos)
      found.push_back("  第 " + std::to_string(i + 1) + " 行：" + std::string(trim_view(lines[i])));
  if (found.empty()) return {};
  std::string out = "\n相似的行：";
  for (const auto& line : found) out += "\n" + line;
  return out;
}

std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

ToolOutcome edit_in_place(RunContext& context, const Json& arguments) {
  auto path = resolve_tool_path(context.workdir, text_arg(arguments, "path"));
  if (!path) return ToolOutcome::failed(path.error());
  // The edit works on the file's own bytes: a file that is not valid UTF-8
  // (GBK, Latin-1) keeps every byte outside the replaced part. The decoded
  // text serves only what is shown.
  auto head = read_text_file(*path, kEditBytes);
  if (!head) return ToolOutcome::failed(head.error());
  if (!head->complete)
    return ToolOutcome::failed(path->string() + " 太大（" + size_text(head->size) + "），edit_file 只能修改不超过 " +
                               std::to_string(kEditBytes / (1024 * 1024)) + " MB 的文件");
  const std::string& bytes = head->bytes;
  std::string old_string = text_arg(arguments, "old_string");
  std::string new_string = text_arg(arguments, "new_string");
  if (old_string.empty()) return ToolOutcome::failed("old_string 不能为空；新建文件请用 write_file");
  if (old_string == new_string) return ToolOutcome::failed("old_string 与 new_string 相同，无需修改");

  std::string search = old_string, replacement = new_string;
  if (bytes.find("\r\n") != std::string::npos && old_string.find('\r') == std::string::npos) {
    search = crlf_lines(old_string);
    replacement = crlf_lines(new_string);
  }
  size_t count = count_occurrences(bytes, search);
  if (count == 0)
    return ToolOutcome::failed("在 " + path->string() +
                               " 中没有找到 old_string。请先用 read_file 查看原文，注意缩进、空格和换行必须完全一致。" +
                               similar_lines(lossy_utf8(bytes), old_string));
  bool replace_all = flag_arg(arguments, "replace_all");
  if (count > 1 && !replace_all)
    return ToolOutcome::failed("old_string 在文件中出现了 " + std::to_string(count) +
                               " 次，请包含更多上下文使其唯一，或设置 replace_all=true");

  std::string updated;
  size_t replaced = 0, from = 0;
  for (size_t at = bytes.find(search); at != std::string::npos && (replace_all || replaced == 0);
       at = bytes.find(search, from)) {
    updated.append(bytes, from, at - from);
    updated += replacement;
    from = at + search.size();
    ++replaced;
  }
  updated.append(bytes, from);

  std::string diff = unified_diff(lossy_utf8(bytes), lossy_utf8(updated), path->string());
  if (auto allowed = ask_approval(context, "write", "修改文件",
                                  path->string() + "\n\n" + middle_cut(diff, kApprovalDiffChars), false);
      !allowed)
    return ToolOutcome::rejected(allowed.error());
  if (auto written = replace_keeping_mode(*path, updated); !written)
    return ToolOutcome::failed("写入失败：" + written.error());
  return ToolOutcome::ok("已修改 " + path->string() + "（替换 " + std::to_string(replaced) + " 处）\n" +
                         middle_cut(diff, kEditResultDiffChars));
}

ToolOutcome list_entries(RunContext& context, const Json& arguments) {
  auto path = resolve_tool_path(context.workdir, text_arg(arguments, "path"));
  if (!path) return ToolOutcome::failed(path.error());
  std::error_code error;
  if (!fs::is_directory(*path, error)) return ToolOutcome::failed(path->string() + " 不是目录");

  struct Entry {
    std::string name;
    bool directory = false;
    std::uintmax_t size = 0;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(*path, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code entry_error;
    Entry entry{it->path().filename().string()};
    // A link to a directory is listed as the directory it leads to.
    entry.directory = it->is_directory(entry_error);
    if (!entry.directory) {
      std::uintmax_t size = it->file_size(entry_error);
      entry.size = entry_error ? 0 : size;
    }
    entries.push_back(std::move(entry));
  }
  if (error) return ToolOutcome::failed("无法读取目录 " + path->string() + "：" + error.message());

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.directory != b.directory) return a.directory;
    return a.name < b.name;
  });
  std::string out = path->string() + "（共 " + std::to_string(entries.size()) + " 项）\n";
  for (size_t i = 0; i < entries.size() && i < kListEntries; ++i) {
    if (i > 0) out += "\n";
    out += entries[i].directory ? entries[i].name + "/" : entries[i].name + "  (" + size_text(entries[i].size) + ")";
  }
  if (entries.size() > kListEntries) out += "\n…";
  return ToolOutcome::ok(std::move(out));
}

}  // namespace

BuiltinTool make_read_file() {
  Json properties = {
      {"path", {{"type", "string"}}},
      {"offset", {{"type", "integer"}, {"description", "起始行号，从 1 开始"}}},
      {"limit", {{"type", "integer"}, {"description", "读取行数，默认 500"}}},
  };
  return {"read_file",
          make_definition("read_file", "读取文本文件，返回带行号的内容。大文件可用 offset/limit 分段读取。",
                          std::move(properties), Json::array({"path"})),
          [](RunContext& context, const Json& arguments) { return guarded(read_lines, context, arguments); }};
}

BuiltinTool make_write_file() {
  Json properties = {
      {"path", {{"type", "string"}}},
      {"content", {{"type", "string"}}},
  };
  return {"write_file",
          make_definition("write_file",
                          "创建新文件或整体覆盖文件，自动创建上级目录。修改已有文件的局部内容请用 edit_file。",
                          std::move(properties), Json::array({"path", "content"})),
          [](RunContext& context, const Json& arguments) { return guarded(write_whole, context, arguments); }};
}

BuiltinTool make_edit_file() {
  Json properties = {
      {"path", {{"type", "string"}}},
      {"old_string", {{"type", "string"}}},
      {"new_string", {{"type", "string"}}},
      {"replace_all", {{"type", "boolean"}, {"description", "替换所有匹配，默认 false"}}},
  };
  return {
      "edit_file",
      make_definition("edit_file",
                      "精确修改文件：把 old_string 替换为 new_string。old_string 必须与原文完全一致（包括缩进和空白），"
                      "且在文件中唯一；不唯一时请包含更多上下文，或设置 replace_all。修改前应先用 read_file 查看原文。",
                      std::move(properties), Json::array({"path", "old_string", "new_string"})),
      [](RunContext& context, const Json& arguments) { return guarded(edit_in_place, context, arguments); }};
}

BuiltinTool make_list_dir() {
  Json properties = {
      {"path", {{"type", "string"}, {"description", "默认当前工作目录"}}},
  };
  return {"list_dir",
          make_definition("list_dir",
                          "列出一层目录内容（目录在前，附文件大小）。不指定 path 时列出当前工作目录；"
                          "用户没有明确提到时，不要去列照片图库和 iCloud / 网盘目录。",
                          std::move(properties)),
          [](RunContext& context, const Json& arguments) { return guarded(list_entries, context, arguments); }};
}

}  // namespace talvi
