// Small ASCII text helpers shared by the parsers.
#pragma once

#include <string>
#include <string_view>

namespace talvi {

// Without leading and trailing ASCII white space (" \t\r\n\f\v"); a view into
// the same text.
inline std::string_view trim_view(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// The same, as its own string.
inline std::string trim(std::string_view text) { return std::string(trim_view(text)); }

// ASCII letters lowered; every other byte unchanged.
inline std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace talvi
