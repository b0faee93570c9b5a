#include "agent/computer_helper.h"

#include <cstdlib>
#include <system_error>

#include "base/executable.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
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
