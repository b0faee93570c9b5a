// How built-in tools describe their arguments to the model, and read them
// back the way models write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace talvi {

// {"type": "function", "function": {"name", "description", "parameters": {"type": "object",
// "properties": properties, "required": required}}}; "required" is left out when empty.
Json make_definition(const std::string& name, const std::string& description, Json properties,
                     Json required = Json::array());

// A text argument; missing (or not text) counts as empty.
std::string text_arg(const Json& arguments, const char* name);
// An integer argument: a JSON number, or text that parses as a decimal
// integer after trimming (an optional leading "+" or "-").
std::optional<std::int64_t> integer_arg(const Json& arguments, const char* name);
// True for the JSON value true or the text "true".
bool flag_arg(const Json& arguments, const char* name);

}  // namespace talvi
