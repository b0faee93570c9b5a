#include "base/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "base/hash.h"

namespace talvi {

namespace {

std::atomic<std::uint64_t> g_fallback_counter{0};

bool system_random(char* buffer, size_t count) {
  size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(buffer + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::string fallback_random_bytes(size_t count) {
  std::string bytes;
  bytes.reserve(count + 32);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  if (nanos < 0) nanos = 0;
  for (size_t round = 0; bytes.size() < count; ++round) {
    std::uint64_t counter = g_fallback_counter.fetch_add(1);
    bytes += blake3_hash("talvi-random-fallback-" + std::to_string(nanos) + "-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter) + "-" + std::to_string(round));
  }
  bytes.resize(count);
  return bytes;
}

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  if (!system_random(bytes.data(), count)) bytes = fallback_random_bytes(count);
  return bytes;
}

std::string random_hex(size_t n) {
  std::string text = hex_encode(random_bytes((n + 1) / 2));
  text.resize(n);
  return text;
}

}  // namespace talvi
