#include "knowledge.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/utf8.h"
#include "store.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
constexpr const char* kMainFileNames[] = {"SKILL.md", "skill.md", "README.md"};

std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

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
  if (!lines.empty() && trim(lines[0]) == "---") {
    // Front matter counts only when it is closed; otherwise the whole file is body.
    size_t close = 1;
    while (close < lines.size() && trim(lines[close]) != "---") ++close;
    if (close < lines.size()) {
      for (size_t i = 1; i < close; ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(lines[i].substr(0, colon));
        std::string_view value = trim(lines[i].substr(colon + 1));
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
      std::string_view line = trim(lines[i]);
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

}  // namespace talvi
