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

// Length of the valid character at `at`, or 0 when the bytes there are not one.
size_t valid_sequence(std::string_view bytes, size_t at) {
  unsigned char lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  size_t size = (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3 : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 0;
  if (size == 0 || at + size > bytes.size()) return 0;
  for (size_t i = 1; i < size; ++i)
    if ((static_cast<unsigned char>(bytes[at + i]) & 0xC0) != 0x80) return 0;
  unsigned char second = static_cast<unsigned char>(bytes[at + 1]);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xF0 && second < 0x90)) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;                                        // surrogate
  if (lead == 0xF4 && second > 0x8F) return 0;                                        // past U+10FFFF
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

bool utf8_valid(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    size_t size = valid_sequence(bytes, at);
    if (size == 0) return false;
    at += size;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    size_t size = valid_sequence(bytes, at);
    if (size == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(bytes.substr(at, size));
      at += size;
    }
  }
  return out;
}

std::string middle_cut(std::string_view text, size_t limit) {
  size_t length = utf8_length(text);
  if (length <= limit) return std::string(text);
  return utf8_prefix(text, limit / 2) + "\n…[已省略 " + std::to_string(length - limit) + " 字符]…\n" +
         utf8_suffix(text, limit / 2);
}

std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
      // U+2400 + code in UTF-8: E2 90 80+code; DEL's picture is U+2421.
      out += "\xE2\x90";
      out += static_cast<char>(byte == 0x7F ? 0xA1 : 0x80 + byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace talvi
