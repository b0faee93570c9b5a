#include "support/tar_archive.h"

#include <archive.h>

#include <memory>
#include <stdexcept>

namespace talvi::test {

void write_tar_gz(const std::filesystem::path& file, const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  if (archive_write_open_filename(writer.get(), file.c_str()) != ARCHIVE_OK)
    throw std::runtime_error("cannot write " + file.string());
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.link.c_str());
    else if (!e.link.empty()) archive_entry_set_hardlink(entry.get(), e.link.c_str());
    archive_entry_set_size(entry.get(), e.type == AE_IFREG && e.link.empty() ? e.body.size() : 0);
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error("cannot write the entry " + e.path);
    if (!e.body.empty() && e.type == AE_IFREG && e.link.empty())
      archive_write_data(writer.get(), e.body.data(), e.body.size());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw std::runtime_error("cannot finish " + file.string());
}

}  // namespace talvi::test
