// Paths in their canonical form, compared component by component. Nothing
// here is cached; safe on any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace talvi {

// The non-empty components after the root ("/a//b/" gives a, b).
std::vector<std::filesystem::path> path_components(const std::filesystem::path& path);

// The absolute form of `path` with every symbolic link resolved as far as the
// path exists; the missing rest is appended with "." dropped and ".." taking
// away the component before it. A dangling link is followed to its target so
// that a path through it cannot name a place outside while looking inside.
// Never fails: what cannot be examined counts as missing.
std::filesystem::path canonical_form(const std::filesystem::path& path);

// True when `path` is `base` or lies inside it, compared component by
// component (both in canonical form).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace talvi
