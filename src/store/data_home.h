// The data home and its fixed paths, and whole-file replacement of the files
// in it. Everything here reads the environment afresh and is safe on any
// thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talvi {

// TALVI_HOME when set and non-empty, else {HOME or USERPROFILE or "."}/.talvi.
std::filesystem::path data_home();
std::filesystem::path sessions_dir();
std::filesystem::path skills_dir();
std::filesystem::path memory_path();
std::filesystem::path config_path();

// The user's home directory: HOME, else USERPROFILE, else ".".
std::filesystem::path home_dir();

// Seconds since 1970 with fraction; 0 if the clock is before 1970.
double now_seconds();

// Replaces `path` through ".{name}.{16 hex}.tmp" beside it (0600, flushed,
// renamed, directory flushed). A failure leaves the old file intact.
Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace talvi
