// Small pieces the fuzz targets share: a failed property ends the run with a
// message (libFuzzer then keeps the input), and private scratch folders.
#pragma once

#include <stdlib.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvi::fuzz {

// Aborts with `what` when `holds` is false; the abort is what libFuzzer records
// as a crash, with the input that caused it.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// A new private folder, on /dev/shm when it exists: several targets write
// files on every run, and a memory file system keeps their flushes cheap.
// Removed at a normal exit; a crash leaves it for a look.
inline std::filesystem::path scratch_folder(std::string_view name) {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/talvi-fuzz-" + std::string(name) + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  static std::string last;  // one folder per target process
  last = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(last, ignored);
  });
  return pattern;
}

// The input as a byte stream that arrives in pieces. The stream is read from
// the front; the size of each next piece from the back, two bytes each, where
// 0 means "all that is left". A seed is therefore the stream followed by two
// zero bytes (one piece); the fuzzer cuts it up by changing the tail.
class Pieces {
 public:
  Pieces(const std::uint8_t* data, size_t size) : input_(data, size) {}

  bool empty() { return input_.remaining_bytes() == 0; }

  // The next piece; empty only when the stream has ended.
  std::string next() {
    size_t length = input_.ConsumeIntegral<std::uint16_t>();
    if (length == 0) length = input_.remaining_bytes();
    return input_.ConsumeBytesAsString(length);
  }

  // Every remaining piece in order.
  std::vector<std::string> all() {
    std::vector<std::string> pieces;
    while (!empty())
      if (std::string piece = next(); !piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
  }

 private:
  FuzzedDataProvider input_;
};

}  // namespace talvi::fuzz
