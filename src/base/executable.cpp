#include "base/executable.h"

#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#endif

namespace talvi {

namespace fs = std::filesystem;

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

}  // namespace talvi
