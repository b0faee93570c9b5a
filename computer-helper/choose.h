// Choosing the application and the window a command works on, from the
// running applications and their windows. Pure: the callers read the
// system and pass the lists in.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "args.h"
#include "model.h"

namespace talvi_computer {

// Case-insensitive (Unicode case folding) comparisons of names.
std::string fold(const std::string& text);
bool contains_folded(const std::string& haystack, const std::string& needle);

struct AppFound {
  std::size_t index;  // into the list given
};
struct AppAmbiguous {
  std::vector<std::string> names;
};
struct AppNotFound {};
using AppLookup = std::variant<AppFound, AppAmbiguous, AppNotFound>;

// First an app whose bundle id equals `name`; else one whose localized
// name equals it; else all whose name contains it or, failing that, whose
// bundle id contains it.
AppLookup lookup_app(const std::vector<AppInfo>& apps, const std::string& name);

// requireApp: the app named by `name`, or the failure text. `acting`
// refuses Talvi's own window (for the commands that act).
enum class Purpose { kLook, kAct };
std::expected<std::size_t, std::string> require_app(const std::vector<AppInfo>& apps, const std::string& name,
                                                    Purpose purpose);

// targetWindow: by shot-id, by index, by title, else the frontmost
// visible window.
std::expected<WinInfo, std::string> target_window(const AppInfo& app, const Args& args);

// One line of `apps`.
std::string apps_line(const AppInfo& app, bool frontmost);

// The text of `windows`.
std::string windows_text(const AppInfo& app);

inline constexpr const char* kOwnBundleId = "local.talvi.agent";

}  // namespace talvi_computer
