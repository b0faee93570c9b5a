// Self-update state shared with start-up, and the restart that starts the
// program again. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace talvi {

inline constexpr const char* kVersion = TALVI_VERSION;

// Where users download a new version by hand.
inline constexpr const char* kDownloadPage = "https://talvi.app/download";

// The just-updated marker: the value of TALVI_UPDATED read once at start-up.
void set_just_updated(std::string version);
std::optional<std::string> just_updated();

// Whether this installation can replace itself: only an application bundle
// can, so never a bare executable.
bool update_supported();

// "这种运行方式不支持自动更新，请到 {download page} 下载新版".
std::string update_unsupported_text();

// Starts the program again and ends this process with status 0: after
// 300 ms, `executable` (default: the running one) is started in a session of
// its own with this process's arguments, standard input on /dev/null, and
// the environment plus TALVI_RESTART_WAIT=1 (and TALVI_UPDATED={version}
// after an update), so that it waits for this process's port to fall
// silent. A start failure is reported on standard error; the process ends
// either way. Call it once the last answer has been written.
[[noreturn]] void restart_program(const std::optional<std::filesystem::path>& executable = std::nullopt,
                                  const std::optional<std::string>& updated_version = std::nullopt);

}  // namespace talvi
