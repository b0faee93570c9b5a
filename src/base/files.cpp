#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvi {

namespace {

// How much more read_regular_file asks for when a file turns out longer than
// it was when opened.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

std::string errno_text(int error) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("无法读取 " + path.string() + "：" + errno_text(errno));
  std::string text;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) text.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("无法读取 " + path.string() + "：" + errno_text(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

Result<FileHead> read_regular_file(const std::filesystem::path& path, size_t limit) {
  auto unreadable = [&](int error) { return fail("无法读取 " + path.string() + "：" + errno_text(error)); };
  auto not_a_file = [&] { return fail("不是文件：" + path.string()); };
  // Looked at before it is opened: opening a device can act by itself.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return unreadable(errno);
  if (!S_ISREG(info.st_mode)) return not_a_file();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return errno == ELOOP ? not_a_file() : unreadable(errno);
  if (::fstat(fd.get(), &info) != 0) return unreadable(errno);
  if (!S_ISREG(info.st_mode)) return not_a_file();

  FileHead head;
  head.size = static_cast<std::uint64_t>(info.st_size);
  head.bytes.resize(static_cast<size_t>(std::min<std::uint64_t>(head.size, limit)));
  size_t filled = 0;
  for (;;) {
    // The file may have grown since fstat.
    if (filled == head.bytes.size() && filled < limit)
      head.bytes.resize(std::min(limit, filled + kReadChunk));
    if (filled == head.bytes.size()) break;
    ssize_t got = ::read(fd.get(), head.bytes.data() + filled, head.bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (got == 0) {
      head.complete = true;
      break;
    }
    filled += static_cast<size_t>(got);
  }
  head.bytes.resize(filled);
  if (!head.complete) {
    // Exactly `limit` bytes read: the file is whole only when nothing follows.
    char next = 0;
    ssize_t got = 0;
    do got = ::read(fd.get(), &next, 1);
    while (got < 0 && errno == EINTR);
    head.complete = got == 0;
  }
  return head;
}

namespace {

// Flushes a directory so that a rename inside it survives a power loss.
void sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                    std::string_view bytes) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("无法创建临时文件 " + temp.string() + "：" + errno_text(errno));
  auto cleanup = [&](std::string text) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  if (auto written = write_all(fd.get(), bytes); !written)
    return cleanup("写入 " + temp.string() + " 失败：" + written.error());
  if (::fsync(fd.get()) != 0) return cleanup("写入 " + temp.string() + " 失败：" + errno_text(errno));
  if (::close(fd.release()) != 0) return cleanup("写入 " + temp.string() + " 失败：" + errno_text(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return cleanup("无法替换 " + path.string() + "：" + errno_text(errno));
  sync_directory(path.parent_path());
  return {};
}

Status make_private_dir(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail(error.message());
  ::chmod(path.c_str(), 0700);
  return {};
}

}  // namespace talvi
