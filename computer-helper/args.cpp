#include "args.h"

#include <charconv>
#include <cmath>
#include <set>

namespace talvi_computer {

namespace {

const std::set<std::string>& value_options() {
  static const std::set<std::string> names = {
      "app",   "window", "query",  "element", "x",      "y",      "button",      "count",
      "keys",  "dy",     "text",   "shot-id", "shot-x", "shot-y", "shot-w",      "shot-h",
      "expect-role", "expect-label", "position", "to", "id", "expected-front"};
  return names;
}

bool starts_with_dashes(const std::string& text) { return text.starts_with("--"); }

}  // namespace

Args parse_args(const std::vector<std::string>& arguments) {
  Args args;
  if (arguments.empty()) return args;
  args.command = arguments[0];
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!starts_with_dashes(argument)) {
      args.positional.push_back(argument);
      continue;
    }
    std::string name = argument.substr(2);
    bool has_next = i + 1 < arguments.size();
    if (value_options().contains(name)) {
      args.options[name] = has_next ? arguments[++i] : "";
    } else if (has_next && !starts_with_dashes(arguments[i + 1])) {
      args.options[name] = arguments[++i];
    } else {
      args.options[name] = "1";
    }
  }
  return args;
}

std::string Args::get(const std::string& name) const {
  auto found = options.find(name);
  return found == options.end() ? std::string() : found->second;
}

std::optional<double> Args::number(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  return parse_number(get(name));
}

std::optional<long long> Args::integer(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  return parse_integer(get(name));
}

std::string Args::app() const {
  if (has("app")) return get("app");
  return positional.empty() ? std::string() : positional.front();
}

std::optional<double> parse_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes no leading "+"; a sign is allowed here.
  if (*begin == '+') ++begin;
  if (begin == end || *begin == '+' || (*begin == '-' && begin != text.data())) return std::nullopt;
  double value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<long long> parse_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') ++begin;
  if (begin == end || *begin == '+' || (*begin == '-' && begin != text.data())) return std::nullopt;
  long long value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace talvi_computer
