#include "base/utf8.h"

namespace talvi {

namespace {

// Length in bytes of the character starting at `text[at]` (1 for bad bytes).
size_t char_size(std::string_view text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t size = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
  if (at + size > text.size()) return 1;
  for (size_t i = 1; i < size; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return size;
}

}  // namespace

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at += char_size(text, at)) ++count;
  return count;
}

std::string utf8_prefix(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t taken = 0; at < text.size() && taken < count; ++taken) at += char_size(text, at);
  return std::string(text.substr(0, at));
}

std::string utf8_suffix(std::string_view text, size_t count) {
  size_t total = utf8_length(text);
  if (total <= count) return std::string(text);
  size_t at = 0;
  for (size_t skipped = 0; skipped < total - count; ++skipped) at += char_size(text, at);
  return std::string(text.substr(at));
}

}  // namespace talvi
