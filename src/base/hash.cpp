#include "base/hash.h"

#include <blake3.h>

#include <string>

namespace talvi {

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

namespace {

std::string finish(blake3_hasher& hasher, std::string_view input, size_t length) {
  blake3_hasher_update(&hasher, input.data(), input.size());
  std::string out(length, '\0');
  blake3_hasher_finalize(&hasher, reinterpret_cast<uint8_t*>(out.data()), length);
  return out;
}

}  // namespace

std::string blake3_hash(std::string_view input, size_t length) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  return finish(hasher, input, length);
}

std::string blake3_keyed_hash(const std::array<std::uint8_t, 32>& key, std::string_view input, size_t length) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  return finish(hasher, input, length);
}

std::string blake3_derive_key(std::string_view context, std::string_view material, size_t length) {
  blake3_hasher hasher;
  std::string context_text(context);  // the C API wants a terminated string
  blake3_hasher_init_derive_key(&hasher, context_text.c_str());
  return finish(hasher, material, length);
}

}  // namespace talvi
