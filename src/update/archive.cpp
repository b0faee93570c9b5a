#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/files.h"
#include "base/utf8.h"

namespace talvi::update {

namespace {

std::string entry_refused(std::string_view path) {
  return "安装包内容异常（" + middle_cut(path, 120) + "），已放弃更新";
}

EntryKind kind_of(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return EntryKind::kHardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return EntryKind::kRegular;
    case AE_IFDIR: return EntryKind::kDirectory;
    case AE_IFLNK: return EntryKind::kSymlink;
    default: return EntryKind::kOther;
  }
}

}  // namespace

Status check_entry(std::string_view path, EntryKind kind, std::set<std::string>& seen) {
  bool known = false;
  for (std::string_view name : kArchiveNames) known = known || path == name;
  if (!known || kind != EntryKind::kRegular || seen.contains(std::string(path))) return fail(entry_refused(path));
  seen.insert(std::string(path));
  return {};
}

Status unpack_archive(const std::filesystem::path& archive_path, const std::filesystem::path& into) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  if (!reader) return fail("无法打开下载的安装包");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail("无法打开下载的安装包");

  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return fail("无法打开下载的安装包");
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (auto allowed = check_entry(name, kind_of(entry), seen); !allowed) return allowed;

    std::filesystem::path target = into / name;
    mode_t mode = name == "talvi.install" ? 0644 : 0755;
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return fail("写入失败：" + errno_text(errno));
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) return fail("无法打开下载的安装包");
      // Sparse holes count as written, so a crafted entry cannot grow past
      // the cap through offsets.
      std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
      if (offset < 0 || end > kMaxUnpackedBytes || total + size > kMaxUnpackedBytes)
        return fail("安装包解开后超过 512 MiB，已放弃更新");
      total += size;
      if (::lseek(out.get(), offset, SEEK_SET) < 0) return fail("写入失败：" + errno_text(errno));
      if (auto written = write_all(out.get(), std::string_view(static_cast<const char*>(block), size)); !written)
        return fail("写入失败：" + written.error());
    }
    if (::fsync(out.get()) != 0) return fail("写入失败：" + errno_text(errno));
    ::fchmod(out.get(), mode);  // the umask may have taken bits off
  }
  if (!seen.contains("talvi")) return fail("安装包里没有找到岚舟 App");
  return {};
}

}  // namespace talvi::update
