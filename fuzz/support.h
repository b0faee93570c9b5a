// Small pieces the fuzz targets share: a failed property ends the run with a
// message (libFuzzer then keeps the input), the fuzzer's bytes read as values
// and as pieces of a stream, and private scratch folders.
//
// A target file may also be compiled into talvi_tests with TALVI_FUZZ_REPLAY
// defined (tests/fuzz_replay_test.cpp replays kept inputs through it): its
// body is then an ordinary function, and a failed property throws instead of
// aborting, so that one test fails rather than the whole test program.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// TALVI_FUZZ_TARGET(name) { … } defines a target's body over `data` and
// `size`: libFuzzer's entry point in the fuzz build, talvi::fuzz::replay_<name>
// in the replay build.
#ifdef TALVI_FUZZ_REPLAY
#define TALVI_FUZZ_TARGET(name)                                       \
  namespace talvi::fuzz {                                             \
  int replay_##name(const std::uint8_t* data, size_t size);           \
  }                                                                   \
  int talvi::fuzz::replay_##name(const std::uint8_t* data, size_t size)
#else
#define TALVI_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
#endif

namespace talvi::fuzz {

// What a failed property throws in the replay build.
struct PropertyFailed : std::logic_error {
  using std::logic_error::logic_error;
};

// Aborts with `what` when `holds` is false; the abort is what libFuzzer records
// as a crash, with the input that caused it.
inline void require(bool holds, const char* what) {
  if (holds) return;
#ifdef TALVI_FUZZ_REPLAY
  throw PropertyFailed(what);
#else
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
#endif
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

// The fuzzer's bytes read as values, the way libFuzzer's FuzzedDataProvider
// reads them (same calls, same results): numbers from the back, big end
// last, byte strings from the front, so that the fuzzer changes sizes and
// contents independently. Written out here because the replay build is made
// by g++, which has no FuzzedDataProvider. When the bytes run out, numbers
// are their minimum and strings empty.
class Input {
 public:
  Input(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return size_; }
  bool empty() const { return size_ == 0; }

  // A number in [min, max]: as many bytes as the range needs, folded in.
  template <class T>
  T number(T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(std::uint64_t));
    if (min > max) std::abort();
    std::uint64_t range = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
    std::uint64_t result = 0;
    for (size_t offset = 0; offset < sizeof(T) * CHAR_BIT && (range >> offset) > 0 && size_ != 0;
         offset += CHAR_BIT)
      result = (result << CHAR_BIT) | data_[--size_];
    if (range != std::numeric_limits<std::uint64_t>::max()) result %= range + 1;
    return static_cast<T>(static_cast<std::uint64_t>(min) + result);
  }

  bool flag() { return (number<std::uint8_t>() & 1) != 0; }

  // Up to `count` bytes from the front.
  std::string bytes(size_t count) {
    count = std::min(count, size_);
    std::string out(reinterpret_cast<const char*>(data_), count);
    data_ += count;
    size_ -= count;
    return out;
  }

  // The next piece of a stream: its size from the back (two bytes, 0 meaning
  // "all that is left"), its bytes from the front. Empty only at the end.
  std::string piece() {
    size_t length = number<std::uint16_t>();
    if (length == 0) length = size_;
    return bytes(length);
  }

 private:
  const std::uint8_t* data_;
  size_t size_;
};

// The input as a byte stream that arrives in pieces. The stream is read from
// the front; the size of each next piece from the back, two bytes each, where
// 0 means "all that is left". A seed is therefore the stream followed by two
// zero bytes (one piece); the fuzzer cuts it up by changing the tail.
class Pieces {
 public:
  Pieces(const std::uint8_t* data, size_t size) : input_(data, size) {}

  bool empty() { return input_.empty(); }

  // The next piece; empty only when the stream has ended.
  std::string next() { return input_.piece(); }

  // Every remaining piece in order.
  std::vector<std::string> all() {
    std::vector<std::string> pieces;
    while (!empty())
      if (std::string piece = next(); !piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
  }

 private:
  Input input_;
};

}  // namespace talvi::fuzz
