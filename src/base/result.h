// Result type shared by every module: a value, or the user's Chinese error text.
#pragma once

#include <expected>
#include <string>

namespace talvi {

// The error is a complete Chinese sentence built where the failure is
// understood; callers may prefix context but never reword it.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace talvi
