// The helper's command line: a command word, then options read left to
// right. Value options take the next argument whatever it looks like;
// other options are flags that take the next argument only when it does
// not begin with "--"; the rest are positional (the first may stand in
// for --app). A later option replaces an earlier one of the same name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvi_computer {

struct Args {
  std::string command;
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  bool has(const std::string& name) const { return options.contains(name); }
  // The option's text; empty when absent.
  std::string get(const std::string& name) const;
  // A decimal floating-point number; absent for leading white space, text
  // that does not parse completely, infinities and NaN.
  std::optional<double> number(const std::string& name) const;
  // A decimal integer with an optional sign; absent otherwise.
  std::optional<long long> integer(const std::string& name) const;
  // --app, else the first positional argument.
  std::string app() const;
};

Args parse_args(const std::vector<std::string>& arguments);

// Text parsers behind Args::number and Args::integer.
std::optional<double> parse_number(const std::string& text);
std::optional<long long> parse_integer(const std::string& text);

}  // namespace talvi_computer
