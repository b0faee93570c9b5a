#include "store/data_home.h"

#include <chrono>
#include <cstdlib>

#include "base/files.h"
#include "base/random.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

fs::path home_dir() {
  if (const char* home = non_empty_env("HOME")) return home;
  if (const char* profile = non_empty_env("USERPROFILE")) return profile;
  return ".";
}

fs::path data_home() {
  if (const char* home = non_empty_env("TALVI_HOME")) return home;
  return home_dir() / ".talvi";
}

fs::path sessions_dir() { return data_home() / "sessions"; }
fs::path skills_dir() { return data_home() / "skills"; }
fs::path memory_path() { return data_home() / "memory.md"; }
fs::path config_path() { return data_home() / "config.json"; }

double now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0.0 : static_cast<double>(nanos) / 1e9;
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
  fs::path temp = path.parent_path() / ("." + path.filename().string() + "." + random_hex(16) + ".tmp");
  return replace_file(path, temp, bytes);
}

}  // namespace talvi
