// Random identifiers: session, message, approval and temporary-file names and
// the access token. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace talvi {

// `count` bytes from the operating system's random source, or from the
// BLAKE3 fallback below when that source fails.
std::string random_bytes(size_t count);

// `n` lowercase hex characters of random_bytes.
std::string random_hex(size_t n);

// The fallback: `count` bytes made in rounds of 32, each round the BLAKE3
// digest of "talvi-random-fallback-{t}-{pid}-{c}-{r}" with t the wall clock in
// nanoseconds, c a process-wide counter taken once per round and r the round.
std::string fallback_random_bytes(size_t count);

}  // namespace talvi
