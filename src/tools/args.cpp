#include "tools/args.h"

#include <charconv>
#include <cmath>

namespace talvi {

Json make_definition(const std::string& name, const std::string& description, Json properties,
                               Json required) {
  Json parameters = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) parameters["required"] = std::move(required);
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

std::string text_arg(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return {};
  auto found = arguments.find(name);
  return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::int64_t> integer_arg(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(name);
  if (found == arguments.end()) return std::nullopt;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_unsigned()) return static_cast<std::int64_t>(found->get<std::uint64_t>());
  if (found->is_number_float()) {
    double value = found->get<double>();
    // Only whole values that fit; a cast of anything larger is undefined.
    if (std::isfinite(value) && value == std::floor(value) && value >= -9.2e18 && value <= 9.2e18)
      return static_cast<std::int64_t>(value);
    return std::nullopt;
  }
  if (!found->is_string()) return std::nullopt;
  std::string text = found->get<std::string>();
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  text = text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
  if (text.starts_with('+')) text.erase(0, 1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool flag_arg(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return false;
  auto found = arguments.find(name);
  if (found == arguments.end()) return false;
  return (found->is_boolean() && found->get<bool>()) || (found->is_string() && found->get<std::string>() == "true");
}

}  // namespace talvi
