// BLAKE3 (hash, keyed hash, key derivation) and hex encoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvi {

std::string hex_encode(std::string_view bytes);

// `length` output bytes of BLAKE3 in its three modes.
std::string blake3_hash(std::string_view input, size_t length = 32);
std::string blake3_keyed_hash(const std::array<std::uint8_t, 32>& key, std::string_view input, size_t length = 32);
std::string blake3_derive_key(std::string_view context, std::string_view material, size_t length = 32);

// 64 lowercase hex characters of the 32-byte BLAKE3 digest.
inline std::string blake3_hex(std::string_view input) { return hex_encode(blake3_hash(input)); }

}  // namespace talvi
