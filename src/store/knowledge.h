// Long-term memory and installed skills: the memory file memory.md and the
// skills folder of the data home, as the system prompt reads them and as the
// memory, use_skill and save_skill tools change and read them. Nothing is
// cached; every call reads the files afresh. Safe to call from any thread:
// changes of the memory file are serialised (below), and skill files are
// replaced whole by rename, so a reader sees the old file or the new one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talvi {

// One installed skill: a single file "{name}.md" in the skills folder, or a
// folder there whose main file is SKILL.md, skill.md or README.md.
struct SkillInfo {
  std::string name;
  std::string description;
  std::filesystem::path main_file;
  std::filesystem::path folder;  // empty for a single-file skill

  bool operator==(const SkillInfo&) const = default;
};

// The text of memory.md; empty when it is missing or unreadable (the prompt
// simply goes without it).
std::string read_memory();

// Every installed skill, sorted by name (byte order; equal names keep the
// order of their file names). Entries whose names begin with "." are skipped.
// The name and description come from the main file's front matter; without a
// name the file stem or folder name is used, without a description the first
// non-empty body line that is not a "#" heading.
std::vector<SkillInfo> list_skills();

// Reads name and description from a main file's text as list_skills does;
// `fallback_name` is used when the front matter names none.
SkillInfo parse_skill_text(const std::string& text, const std::string& fallback_name);

// ---- Changing the memory ----------------------------------------------------
//
// memory.md holds one entry per line, "- {text}". Every change is a
// read-change-write of the whole file under a process-wide mutex and, for a
// second copy of the program on the same data home (the terminal beside the
// desktop app), an advisory lock on ".memory.lock" beside the file; the file
// is replaced with atomic_write. Two runs adding at once therefore both keep
// their entries. Readers (read_memory) take no lock.

enum class MemoryAction { kAdd, kRemove };

// An entry as the memory tool takes it: trimmed, every line break a space,
// so that one entry stays one line.
std::string memory_entry_text(std::string_view text);

// The memory tool's change; answers its result text. The text is taken as
// memory_entry_text makes it ("text 不能为空" when that is empty).
//   kAdd: "已记住：{text}", or "这条记忆已经存在：{text}" without writing when a
//         line, without its leading "- " and trimmed, is that text already.
//   kRemove: every line containing the text is deleted: "已删除 {count} 条记忆"
//         (nothing is written when the count is 0).
// An unreadable file is an error and is left alone ("无法读取 {path}：{error}");
// a failed write is "保存记忆失败：{error}" and leaves the old file.
Result<std::string> change_memory(MemoryAction action, std::string_view text);

// Replaces memory.md with `text` as the user edited it in the settings, under
// the same locks as change_memory.
Status write_memory(std::string_view text);

// ---- Reading and saving skills ----------------------------------------------

// Longest skill text use_skill returns, in characters, and how many companion
// files it lists.
inline constexpr size_t kSkillTextLimit = 60000;
inline constexpr size_t kCompanionFileLimit = 200;

// The skill that `name` (trimmed) names: the first whose name equals it with
// ASCII letters compared without regard to case; failing that, the first
// whose folder name (folder skills) or file stem (single files) equals it
// exactly. Nullptr when none does.
const SkillInfo* find_skill(const std::vector<SkillInfo>& skills, std::string_view name);

// The companion files of a folder skill: every regular file below `folder`
// except its top-level main file, as relative paths with "/", sorted in byte
// order, at most kCompanionFileLimit. Names beginning with "." and folders
// named node_modules or __pycache__ are skipped; links are neither listed nor
// followed. The walk stops once more than the limit are found.
std::vector<std::string> companion_files(const std::filesystem::path& folder, const std::filesystem::path& main_file);

// The use_skill tool's text for skill `name`, or with a non-empty `file` the
// text of that companion file (see make_use_skill in tools/builtin.h). Every
// file read must lie, with all links resolved, inside the skills folder and,
// for `file`, inside that skill's own folder; the text is cut to
// kSkillTextLimit characters.
Result<std::string> use_skill(std::string_view name, std::string_view file);

// The file stem save_skill gives a skill named `name`: every run of characters
// other than letters, digits, "_" and "-" becomes "-", "-" is trimmed from
// both ends, the rest cut to 60 characters; "skill" when nothing is left.
// Letters and digits are those of Unicode, so that "部署博客" keeps its name
// instead of every Chinese name becoming the same "skill.md".
std::string skill_file_stem(std::string_view name);

// Writes "{skills}/{skill_file_stem(name)}.md" with front matter holding the
// name and description, replacing an earlier file of that name; answers the
// path. A name that is empty ("name 不能为空") or that could not be a single
// file name — containing "/", "\" or a control character such as a line
// break, or being "." or ".." — is refused rather than rewritten into some
// other name ("技能名称「{name}」无效：…"). Line breaks in the description
// become spaces so that the front matter stays three lines. A failed write is
// "保存技能失败：{error}".
Result<std::filesystem::path> save_skill(std::string_view name, std::string_view description,
                                         std::string_view content);

}  // namespace talvi
