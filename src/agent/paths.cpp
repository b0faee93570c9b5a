#include "agent/paths.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/files.h"
#include "base/path_form.h"
#include "store/sessions.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// The directory `candidate` names, checked and made canonical.
Result<fs::path> check_workdir(std::string_view candidate) {
  fs::path path = expand_home(candidate);
  std::error_code error;
  if (!fs::is_directory(path, error)) return fail("工作目录不存在或不可访问：" + path.string());
  fs::path canonical = fs::canonical(path, error);
  if (error) return fail("无法解析工作目录 " + path.string() + "：" + errno_text(error.value()));
  return canonical;
}

bool strictly_within(const fs::path& path, const fs::path& base) {
  return path_within(path, base) && path_components(path).size() > path_components(base).size();
}

// The home directory's folders that hold keys and credentials.
constexpr std::array<std::string_view, 6> kProtectedHomeFolders = {".talvi", ".ssh",  ".gnupg",
                                                                   ".aws",   ".kube", ".docker"};
// Folders that hold keys wherever they are (a project may carry a copy).
constexpr std::array<std::string_view, 2> kProtectedAnywhere = {".ssh", ".gnupg"};

constexpr std::array<std::string_view, 12> kCloudFolders = {
    "dropbox", "google drive", "icloud drive",         "iclouddrive", "icloud photos", "icloudphotos",
    "box",     "box sync",     "creative cloud files", "坚果云",      "nutstore",      "baidunetdisk"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string expand_home(std::string_view text) {
  if (text == "~") return home_dir().string();
  if (text.starts_with("~/") || text.starts_with("~\\")) return (home_dir() / std::string(text.substr(2))).string();
  return std::string(text);
}

Result<RunWorkdir> resolve_run_workdir(const std::optional<std::string>& session_workdir, const std::string& setting) {
  if (session_workdir && !session_workdir->empty()) {
    auto checked = check_workdir(*session_workdir);
    if (!checked) return std::unexpected(checked.error());
    return RunWorkdir{std::move(*checked), {}};
  }
  std::string configured = trim(setting);
  if (configured.empty()) return RunWorkdir{home_dir(), {}};
  if (auto checked = check_workdir(configured)) return RunWorkdir{std::move(*checked), {}};
  return RunWorkdir{home_dir(), "工作目录 " + configured + " 不存在，已改用 " + home_dir().string()};
}

Result<fs::path> resolve_workdir(const std::optional<std::string>& session_workdir, const std::string& setting) {
  auto resolved = resolve_run_workdir(session_workdir, setting);
  if (!resolved) return std::unexpected(resolved.error());
  return std::move(resolved->path);
}

Status check_chosen_workdir(std::string_view text) {
  std::string chosen = trim(text);
  if (chosen.empty()) return {};
  std::error_code error;
  if (!fs::is_directory(expand_home(chosen), error)) return fail("工作目录不存在：" + chosen);
  return {};
}

ToolPaths::ToolPaths(const fs::path& workdir)
    : workdir_(canonical_form(workdir)),
      skills_(canonical_form(skills_dir())),
      data_home_(canonical_form(data_home())),
      home_(canonical_form(home_dir())) {}

fs::path ToolPaths::form(const fs::path& base, std::string_view argument) {
  std::string text = trim(argument);
  if (text.empty()) text = ".";
  fs::path path = expand_home(text);
  if (!path.is_absolute()) path = base / path;
  return canonical_form(path);
}

Status ToolPaths::check(const fs::path& path) const {
  bool in_skills = strictly_within(path, skills_);
  if (!path_within(path, workdir_) && !in_skills)
    return fail("路径超出工作目录（" + workdir_.string() + "）：" + path.string());
  if (in_skills) return {};

  bool is_protected = path_within(path, data_home_);
  if (!is_protected && path_within(path, home_)) {
    auto parts = path_components(path);
    size_t depth = path_components(home_).size();
    is_protected = parts.size() > depth && listed(kProtectedHomeFolders, ascii_lower(parts[depth].string()));
  }
  for (const auto& part : path_components(path))
    if (listed(kProtectedAnywhere, ascii_lower(part.string()))) is_protected = true;
  if (is_protected) return fail("该路径受保护，智能体不能读写：" + path.string());
  return {};
}

Result<fs::path> ToolPaths::resolve(std::string_view argument) const {
  fs::path path = form(workdir_, argument);
  if (auto checked = check(path); !checked) return std::unexpected(checked.error());
  return path;
}

Result<fs::path> resolve_tool_path(const fs::path& workdir, std::string_view argument) {
  return ToolPaths(workdir).resolve(argument);
}

bool in_cloud_storage(const fs::path& path, const fs::path& home) {
  auto parts = path_components(path);
  for (const auto& part : parts) {
    std::string name = ascii_lower(part.string());
    if (name.ends_with(".photoslibrary") || name.ends_with(".photolibrary")) return true;
  }
  if (!path_within(path, home)) return false;
  size_t depth = path_components(home).size();
  if (parts.size() <= depth) return false;
  std::string top = ascii_lower(parts[depth].string());
  if (listed(kCloudFolders, top) || top.starts_with("onedrive") || top.starts_with("dropbox (")) return true;
  if (top != "library" || parts.size() <= depth + 1) return false;
  std::string second = ascii_lower(parts[depth + 1].string());
  return second == "mobile documents" || second == "cloudstorage";
}

bool in_cloud_storage(const fs::path& path) { return in_cloud_storage(path, canonical_form(home_dir())); }

}  // namespace talvi
