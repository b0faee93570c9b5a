// Where the computer-use helper talvi-computer is, the program that observes
// and drives other applications' windows. Here on the agent's floor because
// the system prompt and the computer tools both ask. Safe on any thread.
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
