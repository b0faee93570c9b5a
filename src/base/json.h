// JSON aliases and helpers. `Json` keeps object members in insertion order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvi {

using Json = nlohmann::ordered_json;

// Deeper nesting than this is refused before parsing: copying a value
// recurses once per level, so a small hostile text could otherwise exhaust
// the stack of whichever thread touches it.
constexpr size_t kMaxJsonDepth = 256;

// Whether `text` opens more than kMaxJsonDepth arrays and objects inside one
// another (brackets inside strings do not count). One pass, no allocation.
bool json_too_deep(std::string_view text);

// Parses JSON text; the error names what was wrong ("JSON 嵌套过深…" for
// text that json_too_deep refuses). Every text from outside the program
// (requests, model streams, tool arguments, files) is parsed through here or
// parse_json_or_discarded.
Result<Json> parse_json(std::string_view text);

// The parsed value, or a discarded value (is_discarded()) when the text is
// not JSON or nests too deep.
Json parse_json_or_discarded(std::string_view text);

// Compact / pretty rendering that never throws: invalid UTF-8 is replaced.
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);

}  // namespace talvi
