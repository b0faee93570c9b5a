// Self-update state shared with start-up. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace talvi {

inline constexpr const char* kVersion = TALVI_VERSION;

// The just-updated marker: the value of TALVI_UPDATED read once at start-up.
void set_just_updated(std::string version);
std::optional<std::string> just_updated();

}  // namespace talvi
