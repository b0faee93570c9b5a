#include "base/path_form.h"

#include <algorithm>
#include <system_error>

namespace talvi {

namespace fs = std::filesystem;

std::vector<fs::path> path_components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path.relative_path())
    if (!part.empty()) parts.push_back(part);
  return parts;
}

namespace {

// Longer chains of symbolic links than this are left unresolved; the kernel
// gives up at about the same depth (ELOOP), so nothing can be reached
// through them anyway.
constexpr int kMaxLinkHops = 40;

// Appends `parts` to `base` the way the rules read a missing rest: "." is
// dropped and ".." takes away the component before it (never the root).
fs::path append_lexically(fs::path base, const std::vector<fs::path>& parts, size_t from) {
  for (size_t i = from; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      if (base.has_relative_path()) base = base.parent_path();
      continue;
    }
    base /= parts[i];
  }
  return base;
}

fs::path canonical_form_at(const fs::path& input, int hops) {
  std::error_code error;
  fs::path absolute = input.is_absolute() ? input : fs::absolute(input, error);
  if (error) absolute = fs::path("/") / input;
  auto parts = path_components(absolute);

  // The longest leading part that exists; ".." inside it is left to the
  // kernel, which resolves it after the links before it, as every program will.
  fs::path existing = absolute.root_path();
  size_t index = 0;
  for (; index < parts.size(); ++index) {
    fs::path next = existing / parts[index];
    if (!fs::exists(fs::status(next, error))) break;
    existing = std::move(next);
  }
  fs::path base = fs::canonical(existing, error);
  if (error) base = existing.lexically_normal();

  // The first missing component may be a dangling link: writing through it
  // creates its target, wherever that is.
  if (index < parts.size() && parts[index] != "." && parts[index] != ".." && hops < kMaxLinkHops) {
    fs::path entry = base / parts[index];
    if (fs::is_symlink(fs::symlink_status(entry, error))) {
      fs::path target = fs::read_symlink(entry, error);
      if (!error) {
        fs::path next = target.is_absolute() ? target : base / target;
        for (size_t i = index + 1; i < parts.size(); ++i) next /= parts[i];
        return canonical_form_at(next, hops + 1);
      }
    }
  }
  return append_lexically(base, parts, index);
}

}  // namespace

fs::path canonical_form(const fs::path& path) { return canonical_form_at(path, 0); }

bool path_within(const fs::path& path, const fs::path& base) {
  if (path.root_path() != base.root_path()) return false;
  auto inner = path_components(path);
  auto outer = path_components(base);
  if (inner.size() < outer.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace talvi
