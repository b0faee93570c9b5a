// Where the agent may work: the conversation's working directory, the paths
// that tools are given with their protected places, and the cloud-storage and
// photo-library locations that tree walks leave alone.
//
// Nothing is cached: HOME, USERPROFILE and TALVI_HOME are read on every call
// (and once per ToolPaths), so every function here is safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/path_form.h"
#include "base/result.h"

namespace talvi {

// "~" alone becomes the home directory (store/data_home.h's home_dir) and a leading "~/"
// or "~\" is replaced by it; any other text, "~user" included, is unchanged.
std::string expand_home(std::string_view text);

// The working directory of a run. A non-empty session directory is checked
// and its error returned; otherwise the trimmed agent setting is checked, and
// when that fails (an empty setting fails too) the home directory is used as
// it is. Checking expands "~", requires an existing directory and makes it
// canonical. An empty session directory counts as none: the page stores ""
// when the user goes back to the global default.
Result<std::filesystem::path> resolve_workdir(const std::optional<std::string>& session_workdir,
                                              const std::string& setting);

// resolve_workdir's answer for a run, with the line the run shows when the
// agent setting names a folder that no longer exists and the home directory
// is used instead ("工作目录 {setting} 不存在，已改用 {home}"); empty otherwise,
// an empty setting included.
struct RunWorkdir {
  std::filesystem::path path;
  std::string notice;
};
Result<RunWorkdir> resolve_run_workdir(const std::optional<std::string>& session_workdir, const std::string& setting);

// A working directory the user is choosing (the agent setting, a
// conversation's folder): after "~" expansion it must be an existing folder,
// else "工作目录不存在：{text}" with the text as given. Empty text is the
// choice of the default and passes.
Status check_chosen_workdir(std::string_view text);

// The places every path a tool is given is held against, made canonical once.
// Tools resolve their arguments through it; the shell-command classification
// also checks the words of a command with it.
class ToolPaths {
 public:
  explicit ToolPaths(const std::filesystem::path& workdir);

  // The argument trimmed ("" is "."), "~" expanded, joined to `base` unless
  // absolute, in canonical form. No check.
  static std::filesystem::path form(const std::filesystem::path& base, std::string_view argument);

  // Allowed: the working directory and everything in it, and everything
  // strictly inside the skills directory. Protected (unless strictly inside
  // the skills directory): the data home and everything in it, the home
  // directory's .talvi, .ssh, .gnupg, .aws, .kube and .docker with their
  // contents, and any path with a component .ssh or .gnupg. `path` must be in
  // canonical form. The protected names are compared without regard to ASCII
  // case, since the Mac's file system does not tell ".SSH" from ".ssh".
  Status check(const std::filesystem::path& path) const;

  // form() relative to the working directory, then check(); the path or the
  // error text.
  Result<std::filesystem::path> resolve(std::string_view argument) const;

  const std::filesystem::path& workdir() const { return workdir_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path workdir_;
  std::filesystem::path skills_;
  std::filesystem::path data_home_;
  std::filesystem::path home_;
};

// ToolPaths(workdir).resolve(argument): the absolute path a tool may use, or
// "路径超出工作目录（{working directory}）：{path}" / "该路径受保护，智能体不能读写：{path}".
Result<std::filesystem::path> resolve_tool_path(const std::filesystem::path& workdir, std::string_view argument);

// Whether `path` (canonical) lies in a cloud-storage or photo-library place:
// under the home directory's Library/Mobile Documents or Library/CloudStorage;
// at or below any component ending in .photoslibrary or .photolibrary; or in a
// top-level folder of the home directory named (in lower case) dropbox,
// google drive, icloud drive, iclouddrive, icloud photos, icloudphotos, box,
// box sync, creative cloud files, 坚果云, nutstore or baidunetdisk, or whose
// name begins with "onedrive" or "dropbox (". Reading such places may start
// downloads of the user's whole cloud library. `home` must be canonical.
bool in_cloud_storage(const std::filesystem::path& path, const std::filesystem::path& home);

// The same, against the canonical home directory of this moment.
bool in_cloud_storage(const std::filesystem::path& path);

}  // namespace talvi
