// Computer use: the helper program talvi-computer that observes and drives
// other applications' windows. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace talvi {

// The helper program: TALVI_COMPUTER_HELPER when it names a regular file,
// else talvi-computer beside the running executable when that is a regular
// file, else nothing. Looked up afresh at every call, so installing the
// helper takes effect without a restart.
std::optional<std::filesystem::path> locate_helper();

// Whether locate_helper finds the helper.
bool helper_available();

}  // namespace talvi
