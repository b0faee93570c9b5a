#include "text.h"

#include <glib.h>

#include <charconv>
#include <vector>

namespace talvi_computer {

namespace {

// Byte offset of code point `index` (or the end).
std::size_t byte_offset(const std::string& text, std::size_t index) {
  std::size_t offset = 0;
  for (std::size_t seen = 0; offset < text.size() && seen < index; ++seen) {
    ++offset;
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  }
  return offset;
}

std::string trim_spaces(const std::string& text, const char* spaces) {
  std::size_t begin = text.find_first_not_of(spaces);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(spaces) - begin + 1);
}

}  // namespace

std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char byte : text)
    if ((byte & 0xC0) != 0x80) ++count;
  return count;
}

std::string cut(const std::string& text, std::size_t limit) { return text.substr(0, byte_offset(text, limit)); }

std::string clean(const std::string& text, std::size_t limit) {
  std::string flat = text;
  for (char& c : flat)
    if (c == '\n') c = ' ';
  flat = trim_spaces(flat, " \t");
  if (code_points(flat) <= limit) return flat;
  return cut(flat, limit) + "…";
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string last_non_empty_line(const std::vector<std::string>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string trimmed = trim_spaces(*line, " \t\r\n\v\f");
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

std::optional<std::string> visible_lines(const std::string& text, long start, long end) {
  long length = static_cast<long>(code_points(text));
  if (start < 0 || end < start || end > length) return std::nullopt;
  std::size_t start_byte = byte_offset(text, static_cast<std::size_t>(start));
  std::size_t end_byte = byte_offset(text, static_cast<std::size_t>(end));
  auto feeds_before = [&](std::size_t byte) {
    long count = 0;
    for (std::size_t i = 0; i < byte; ++i)
      if (text[i] == '\n') ++count;
    return count;
  };
  std::vector<std::string> lines = text_lines(text);
  long total = static_cast<long>(lines.size());
  long first = feeds_before(start_byte) + 1;
  long last = feeds_before(end_byte) + 1;
  if (end > start && end_byte > 0 && text[end_byte - 1] == '\n') --last;
  if (last < first) last = first;
  if (last > total) last = total;
  if (first > total || total == 0) return std::nullopt;
  return "可见第 " + std::to_string(first) + "–" + std::to_string(last) + " 行（共 " + std::to_string(total) +
         " 行），首行「" + clean(lines[static_cast<std::size_t>(first - 1)], 60) + "」，末行「" +
         clean(lines[static_cast<std::size_t>(last - 1)], 60) + "」";
}

std::optional<std::vector<int>> parse_path(const std::string& path) {
  std::vector<int> indexes;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    int value = 0;
    auto [stop, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || stop != part.data() + part.size() || value < 0) return std::nullopt;
    if (first) {
      if (value != 0) return std::nullopt;
      first = false;
    } else {
      indexes.push_back(value);
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return indexes;
}

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;

bool extends_previous(char32_t scalar) {
  return g_unichar_ismark(scalar) || (scalar >= 0xFE00 && scalar <= 0xFE0F) || (scalar >= 0x1F3FB && scalar <= 0x1F3FF) ||
         (scalar >= 0xE0020 && scalar <= 0xE007F) || scalar == kZeroWidthJoiner;
}

bool regional_indicator(char32_t scalar) { return scalar >= 0x1F1E6 && scalar <= 0x1F1FF; }

}  // namespace

std::size_t composed_start(const std::string& text, std::size_t caret) {
  std::vector<char32_t> scalars;
  for (const char* p = text.c_str(); *p && scalars.size() < caret;) {
    scalars.push_back(g_utf8_get_char(p));
    p = g_utf8_next_char(p);
  }
  if (scalars.empty()) return 0;
  std::size_t start = scalars.size() - 1;
  while (true) {
    if (start > 0 && extends_previous(scalars[start])) {
      --start;
      continue;
    }
    if (start > 1 && scalars[start - 1] == kZeroWidthJoiner) {
      start -= 2;
      continue;
    }
    break;
  }
  // A flag is two regional indicators; count the run to pair them.
  if (regional_indicator(scalars[start])) {
    std::size_t run = 0;
    while (run < start && regional_indicator(scalars[start - run - 1])) ++run;
    if (run % 2 == 1) --start;
  }
  return start;
}

std::string short_role(const std::string& role) { return role.starts_with("AX") ? role.substr(2) : role; }

std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result = fixed;
  g_free(fixed);
  return result;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

}  // namespace talvi_computer
