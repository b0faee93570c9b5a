#include "store/knowledge.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/path_form.h"
#include "store/sessions.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMainFileNames[] = {"SKILL.md", "skill.md", "README.md"};

// Splits at "\n"; a "\r" before it is left to the callers' trimming.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// A skill's main file, or an empty path when the entry is no skill.
fs::path main_file_of(const fs::directory_entry& entry) {
  std::error_code error;
  if (entry.is_directory(error)) {
    for (const char* name : kMainFileNames)
      if (is_regular(entry.path() / name)) return entry.path() / name;
    return {};
  }
  if (entry.is_regular_file(error) && entry.path().extension() == ".md") return entry.path();
  return {};
}

}  // namespace

std::string read_memory() {
  // The memory tool replaces the file by rename under its own lock, so an
  // unlocked read sees the old text or the new one, never a mixture.
  auto text = read_file(memory_path());
  return text ? std::move(*text) : std::string();
}

SkillInfo parse_skill_text(const std::string& raw_text, const std::string& fallback_name) {
  std::string text = lossy_utf8(raw_text);
  std::string_view view = text;
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);  // a byte-order mark from some editors
  std::vector<std::string_view> lines = split_lines(view);

  SkillInfo skill;
  size_t body = 0;
  if (!lines.empty() && trim_view(lines[0]) == "---") {
    // Front matter counts only when it is closed; otherwise the whole file is body.
    size_t close = 1;
    while (close < lines.size() && trim_view(lines[close]) != "---") ++close;
    if (close < lines.size()) {
      for (size_t i = 1; i < close; ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim_view(lines[i].substr(0, colon));
        std::string_view value = trim_view(lines[i].substr(colon + 1));
        if (key == "name")
          skill.name = value;
        else if (key == "description")
          skill.description = value;
      }
      body = close + 1;
    }
  }
  if (skill.name.empty()) skill.name = lossy_utf8(fallback_name);
  if (skill.description.empty()) {
    for (size_t i = body; i < lines.size(); ++i) {
      std::string_view line = trim_view(lines[i]);
      if (!line.empty() && !line.starts_with('#')) {
        skill.description = line;
        break;
      }
    }
  }
  return skill;
}

std::vector<SkillInfo> list_skills() {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  for (fs::directory_iterator it(skills_dir(), error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with('.')) entries.push_back(*it);
  }
  // The directory's own order differs between file systems; start from file
  // names so that skills of equal names always come out the same way.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  std::vector<SkillInfo> skills;
  for (const auto& entry : entries) {
    fs::path main_file = main_file_of(entry);
    if (main_file.empty()) continue;
    bool folder = main_file != entry.path();
    auto text = read_file(main_file);
    if (!text) continue;  // vanished or unreadable since the listing: not installed for this prompt
    SkillInfo skill = parse_skill_text(*text, folder ? entry.path().filename().string() : entry.path().stem().string());
    skill.main_file = main_file;
    if (folder) skill.folder = entry.path();
    skills.push_back(std::move(skill));
  }
  std::stable_sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return skills;
}


// ---- Changing the memory ----------------------------------------------------

namespace {

// Guards every read-change-write of memory.md in this process. Taken before
// the file lock of MemoryLock; nothing else is locked while it is held.
std::mutex memory_mutex;

// Both locks of a memory change, for the life of the object. The file lock
// keeps a second program on the same data home from interleaving; when it
// cannot be had (no data home yet, a file system without locks) the change
// goes ahead under the mutex alone.
class MemoryLock {
 public:
  MemoryLock() : lock_(memory_mutex) {
    fs::path path = memory_path().parent_path() / ".memory.lock";
    file_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file_.valid())
      while (::flock(file_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
  }  // closing the descriptor releases the file lock

 private:
  std::unique_lock<std::mutex> lock_;
  Fd file_;
};

// The lines of memory.md; none when it does not exist.
Result<std::vector<std::string>> read_memory_lines() {
  fs::path path = memory_path();
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return std::vector<std::string>{};
  // Anything else that keeps the file from being read is an error: taking it
  // for empty would write the new entry over everything remembered so far.
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> lines;
  if (text->empty()) return lines;
  for (std::string_view line : split_lines(*text)) lines.emplace_back(line);
  if (text->ends_with('\n')) lines.pop_back();  // the empty piece after the last line end
  return lines;
}

Status write_memory_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  if (lines.empty()) text = "\n";
  if (auto written = atomic_write(memory_path(), text); !written) return fail("保存记忆失败：" + written.error());
  return {};
}

}  // namespace

std::string memory_entry_text(std::string_view raw) {
  std::string_view text = trim_view(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one break
    out += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  }
  return out;
}

Result<std::string> change_memory(MemoryAction action, std::string_view raw_text) {
  std::string text = memory_entry_text(raw_text);
  if (text.empty()) return fail("text 不能为空");

  MemoryLock lock;
  auto lines = read_memory_lines();
  if (!lines) return std::unexpected(lines.error());

  if (action == MemoryAction::kRemove) {
    size_t count = std::erase_if(*lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
    if (count > 0)
      if (auto written = write_memory_lines(*lines); !written) return std::unexpected(written.error());
    return "已删除 " + std::to_string(count) + " 条记忆";
  }

  for (const std::string& line : *lines) {
    std::string_view entry = trim_view(line);
    if (entry.starts_with("- ")) entry = trim_view(entry.substr(2));
    if (entry == text) return "这条记忆已经存在：" + text;
  }
  lines->push_back("- " + text);
  if (auto written = write_memory_lines(*lines); !written) return std::unexpected(written.error());
  return "已记住：" + text;
}

Status write_memory(std::string_view text) {
  MemoryLock lock;
  return atomic_write(memory_path(), text);
}

// ---- Reading and saving skills ----------------------------------------------

namespace {

// How much of a skill file is read at most: more than kSkillTextLimit
// characters of four bytes each, so that a longer file is always seen to be
// longer, and never the whole of some huge file in a skill's folder.
constexpr size_t kSkillReadLimit = 256 * 1024;
constexpr size_t kBinaryProbe = 8192;
constexpr size_t kSkillStemLimit = 60;

bool strictly_within(const fs::path& path, const fs::path& base) { return path_within(path, base) && path != base; }

// A skill file's text as read_file shows files: binary files refused, invalid
// UTF-8 replaced, cut to kSkillTextLimit characters. `shown` is the path the
// messages name.
Result<std::string> read_skill_text(const fs::path& path, const fs::path& shown) {
  // O_NOFOLLOW: the path was checked with its links resolved; a link put in
  // its place since then is refused rather than followed. O_NONBLOCK: a pipe
  // put there must not hold the run.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return fail("无法读取 " + shown.string() + "：" + errno_text(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail("无法读取 " + shown.string() + "：" + errno_text(errno));
  if (!S_ISREG(status.st_mode)) return fail("无法读取 " + shown.string() + "：" + errno_text(EINVAL));

  std::string bytes(kSkillReadLimit, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("无法读取 " + shown.string() + "：" + errno_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  if (std::string_view(bytes).substr(0, kBinaryProbe).find('\0') != std::string_view::npos)
    return fail(shown.string() + " 是二进制文件（" + std::to_string(status.st_size) + " 字节），无法按文本读取");

  std::string text = lossy_utf8(bytes);
  if (utf8_length(text) > kSkillTextLimit) text = utf8_prefix(text, kSkillTextLimit) + "\n…（内容过长，已截断）";
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The next character of valid UTF-8 `text` at `at`, advancing `at`.
char32_t next_char(std::string_view text, size_t& at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = size == 1 ? lead : size == 2 ? lead & 0x1F : size == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t i = 1; i < size && at + i < text.size(); ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += size;
  return value;
}

// Whether a character outside ASCII is a letter or digit, by the C library's
// Unicode tables. Without a UTF-8 locale every such character counts, which
// keeps names in other scripts apart at the cost of keeping some punctuation.
bool unicode_letter_or_digit(char32_t c) {
  static const locale_t unicode = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"})
      if (locale_t found = ::newlocale(LC_CTYPE_MASK, name, locale_t(0))) return found;
    return locale_t(0);
  }();
  if (unicode == locale_t(0)) return true;
  return ::iswalnum_l(static_cast<wint_t>(c), unicode) != 0;
}

bool stem_character(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  return unicode_letter_or_digit(c);
}

}  // namespace

const SkillInfo* find_skill(const std::vector<SkillInfo>& skills, std::string_view raw_name) {
  std::string_view name = trim_view(raw_name);
  std::string lower = ascii_lower(name);
  for (const SkillInfo& skill : skills)
    if (ascii_lower(skill.name) == lower) return &skill;
  for (const SkillInfo& skill : skills) {
    fs::path own = skill.folder.empty() ? skill.main_file.stem() : skill.folder.filename();
    if (own.string() == name) return &skill;
  }
  return nullptr;
}

std::vector<std::string> companion_files(const fs::path& folder, const fs::path& main_file) {
  std::vector<std::string> files;
  std::vector<fs::path> pending{fs::path()};  // folders still to walk, relative to `folder`
  while (!pending.empty() && files.size() <= kCompanionFileLimit) {
    fs::path relative = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(folder / relative, error), end; !error && it != end; it.increment(error)) {
      std::string name = it->path().filename().string();
      if (name.starts_with('.')) continue;
      fs::file_status status = it->symlink_status(error);
      if (error) {
        error.clear();
        continue;
      }
      if (fs::is_directory(status)) {
        if (name != "node_modules" && name != "__pycache__") pending.push_back(relative / name);
      } else if (fs::is_regular_file(status)) {
        if (relative.empty() && name == main_file.filename().string()) continue;
        files.push_back((relative / name).generic_string());
        if (files.size() > kCompanionFileLimit) break;
      }
    }
  }
  std::sort(files.begin(), files.end());
  if (files.size() > kCompanionFileLimit) files.resize(kCompanionFileLimit);
  return files;
}

Result<std::string> use_skill(std::string_view raw_name, std::string_view raw_file) {
  std::string name(trim_view(raw_name));
  std::vector<SkillInfo> skills = list_skills();
  const SkillInfo* skill = find_skill(skills, name);
  if (!skill) {
    std::string names;
    for (const SkillInfo& installed : skills) names += (names.empty() ? "" : "、") + installed.name;
    return fail("没有名为「" + name + "」的技能。已安装：" + (names.empty() ? "（无）" : names));
  }
  // Every check is made on the paths with all links resolved: a link inside
  // the skills folder must not lend the model some other file of the user's.
  fs::path skills_root = canonical_form(skills_dir());

  std::string file(trim_view(raw_file));
  if (!file.empty()) {
    if (skill->folder.empty()) return fail("这是单文件技能，没有附带文件");
    fs::path folder = canonical_form(skill->folder);
    fs::path target = canonical_form(skill->folder / file);
    std::error_code error;
    if (!strictly_within(target, folder) || !strictly_within(target, skills_root) ||
        !fs::is_regular_file(target, error))
      return fail("只能读取该技能文件夹内的文件");
    auto text = read_skill_text(target, target);
    if (!text) return std::unexpected(text.error());
    return target.string() + "\n\n" + *text;
  }

  fs::path main_file = canonical_form(skill->main_file);
  if (!strictly_within(main_file, skills_root)) return fail("技能文件指向技能目录以外，已拒绝读取");
  auto text = read_skill_text(main_file, skill->main_file);
  if (!text) return std::unexpected(text.error());
  std::string out = "# 技能：" + skill->name + "\n来源：" + skill->main_file.string() + "\n\n" + *text;
  if (!skill->folder.empty()) {
    std::string list;
    for (const std::string& companion : companion_files(canonical_form(skill->folder), skill->main_file))
      list += "- " + companion + "\n";
    out += "\n\n## 附带文件（技能目录：" + skill->folder.string() + "）\n" + list +
           "用 use_skill 的 file 参数读取；脚本用 run_shell 以「技能目录/相对路径」的绝对路径运行。";
  }
  return out;
}

std::string skill_file_stem(std::string_view raw_name) {
  std::string name = lossy_utf8(raw_name);
  std::string stem;
  bool in_run = false;  // the last character written was a replacement "-"
  for (size_t at = 0; at < name.size();) {
    size_t start = at;
    char32_t c = next_char(name, at);
    if (stem_character(c)) {
      stem.append(name, start, at - start);
      in_run = false;
    } else if (!in_run) {
      stem += '-';
      in_run = true;
    }
  }
  size_t first = stem.find_first_not_of('-');
  stem = first == std::string::npos ? std::string() : stem.substr(first, stem.find_last_not_of('-') - first + 1);
  stem = utf8_prefix(stem, kSkillStemLimit);
  return stem.empty() ? "skill" : stem;
}

Result<fs::path> save_skill(std::string_view raw_name, std::string_view raw_description, std::string_view content) {
  std::string name(trim_view(raw_name));
  if (name.empty()) return fail("name 不能为空");
  // The stem could be made from any name, but a name with a path separator or
  // a line break is not a short name the model meant: it is refused so that
  // the model chooses one, rather than saved under some name it did not.
  bool unsafe = name == "." || name == ".." || std::any_of(name.begin(), name.end(), [](char c) {
                  return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                });
  if (unsafe)
    return fail("技能名称「" + name + "」无效：不能包含「/」「\\」、换行等控制字符，也不能是「.」或「..」。请用一个英文短名，如 deploy-blog");
  // A line break in the description would end the front matter early.
  std::string description = memory_entry_text(raw_description);

  fs::path folder = skills_dir();
  if (auto made = make_private_dir(folder); !made) return fail("保存技能失败：" + made.error());
  fs::path path = folder / (skill_file_stem(name) + ".md");
  std::string text = "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + std::string(content) + "\n";
  if (auto written = atomic_write(path, text); !written) return fail("保存技能失败：" + written.error());
  return path;
}

}  // namespace talvi
