#include "agent/computer_helper.h"

#include <cstdlib>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#endif

namespace talvi {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The running program's own file, or an empty path when the system does not say.
fs::path executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  std::error_code error;
  fs::path resolved = fs::canonical(buffer, error);
  return error ? fs::path(buffer) : resolved;
#else
  std::error_code error;
  fs::path resolved = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : resolved;
#endif
}

}  // namespace

std::optional<fs::path> locate_helper() {
  if (const char* named = std::getenv("TALVI_COMPUTER_HELPER"); named && *named && is_regular(named))
    return fs::path(named);
  fs::path executable = executable_path();
  if (executable.empty()) return std::nullopt;
  fs::path beside = executable.parent_path() / "talvi-computer";
  if (is_regular(beside)) return beside;
  return std::nullopt;
}

bool helper_available() { return locate_helper().has_value(); }

}  // namespace talvi
