// Texts of the element list and of `read`. Every length and offset counts
// Unicode code points (AT-SPI's character offsets), never bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvi_computer {

// The first `limit` code points of `text`.
std::string cut(const std::string& text, std::size_t limit);

std::size_t code_points(const std::string& text);

// Line feeds become spaces, surrounding spaces and tabs are trimmed, and
// a result longer than `limit` code points is cut to `limit` and "…".
std::string clean(const std::string& text, std::size_t limit);

// The text split at line feeds, a final empty part dropped.
std::vector<std::string> text_lines(const std::string& text);

// The last line that is not empty after trimming white space, trimmed.
std::string last_non_empty_line(const std::vector<std::string>& lines);

// "可见第 …" for the visible character range [start, end) of `text`, or
// nullopt when the range does not fit the text.
std::optional<std::string> visible_lines(const std::string& text, long start, long end);

// An element path "0.3.1" as child indexes after the leading 0; nullopt
// when it is empty, does not start with 0, or has a part that is not a
// decimal integer.
std::optional<std::vector<int>> parse_path(const std::string& path);

// The offset (in code points) where the user-perceived character that
// ends at `caret` begins: a base with its combining marks, an emoji with
// its modifier, variation selector and zero-width-joined parts, a pair of
// regional indicators (a flag).
std::size_t composed_start(const std::string& text, std::size_t caret);

// A role without its leading "AX".
std::string short_role(const std::string& role);

// Valid UTF-8, with each invalid sequence replaced by U+FFFD.
std::string valid_utf8(const std::string& text);

// "，" joined pieces are built by callers; this joins with a separator.
std::string join(const std::vector<std::string>& parts, const std::string& separator);

}  // namespace talvi_computer
