// JSON aliases and helpers. `Json` keeps object members in insertion order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvi {

using Json = nlohmann::ordered_json;

// Parses JSON text; the error names what was wrong.
Result<Json> parse_json(std::string_view text);

// Compact / pretty rendering that never throws: invalid UTF-8 is replaced.
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);

}  // namespace talvi
