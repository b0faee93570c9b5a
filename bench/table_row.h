// One row of the summary table that scripts/bench.sh prints at the end: every
// benchmark prints its figures as it likes and then one such line per figure.
#pragma once

#include <cstdio>
#include <string>

namespace talvi::bench {

// "@row|figure|value|reference|ratio|goal|holds"; "-" where a column has nothing.
inline void table_row(const std::string& figure, const std::string& value, const std::string& reference,
                      const std::string& ratio, const std::string& goal, bool holds) {
  std::printf("@row|%s|%s|%s|%s|%s|%s\n", figure.c_str(), value.c_str(), reference.c_str(), ratio.c_str(), goal.c_str(),
              holds ? "yes" : "NO");
}

inline std::string number(double value, const char* format = "%.2f") {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace talvi::bench
