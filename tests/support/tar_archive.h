// A gzip-compressed tar written with libarchive, so that tests can make
// entries no tar command would write: absolute paths, "..", duplicates,
// links of either kind.
#pragma once

#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace talvi::test {

struct TarEntry {
  TarEntry(std::string p, std::string b = {}, unsigned t = AE_IFREG, std::string l = {})
      : path(std::move(p)), body(std::move(b)), type(t), link(std::move(l)) {}
  std::string path;
  std::string body;
  unsigned type;     // AE_IFREG, AE_IFDIR, AE_IFLNK ...
  std::string link;  // symlink target, or hard link source
};

// Writes `entries` in order, each with mode 0755. Throws std::runtime_error
// when the file cannot be written.
void write_tar_gz(const std::filesystem::path& file, const std::vector<TarEntry>& entries);

}  // namespace talvi::test
