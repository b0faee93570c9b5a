// The running program's own file.
#pragma once

#include <filesystem>

namespace talvi {

// The running program's own file, or an empty path when the system does not
// say. After the file was replaced, Linux names the deleted original.
std::filesystem::path executable_path();

}  // namespace talvi
