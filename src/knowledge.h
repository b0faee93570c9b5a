// Long-term memory and installed skills as the system prompt reads them: the
// memory file memory.md and the skills folder of the data home. Nothing is
// cached; every call reads the files afresh. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace talvi
