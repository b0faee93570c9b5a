// File-system helpers: descriptors, whole-file reads, crash-safe replacement
// and private directories. Every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvi {

// The text of errno value `error`, for inclusion in Chinese messages.
std::string errno_text(int error);

// Move-only owner of a file descriptor; closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// The beginning of a regular file, as read_regular_file found it.
struct FileHead {
  std::string bytes;       // at most the limit asked for
  std::uint64_t size = 0;  // the file's size when it was opened
  bool complete = false;   // `bytes` is the whole file
};

// Reads at most `limit` bytes from the start of `path`, which must be a
// regular file: anything else ("不是文件：{path}") is refused before it is
// opened, and it is opened without waiting (O_NONBLOCK) and without following
// a symbolic link in its last component (O_NOFOLLOW), so that a FIFO or a
// link put in its place meanwhile cannot hold the caller or lead it
// elsewhere. Other failures: "无法读取 {path}：{error}".
Result<FileHead> read_regular_file(const std::filesystem::path& path, size_t limit);

// Replaces `path` with `bytes` so that a crash or power loss leaves either the
// old file or the new one, never an empty or partial file: the bytes go into
// `temp` (created 0600, must not exist), which is flushed to disk, renamed over
// `path`, and then the directory is flushed. On failure `temp` is removed and
// `path` is untouched.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                    std::string_view bytes);

// Creates `path` with all missing parents and then sets it to 0700.
// A failure of the permission change is ignored.
Status make_private_dir(const std::filesystem::path& path);

}  // namespace talvi
