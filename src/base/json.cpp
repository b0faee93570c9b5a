#include "base/json.h"

#include <cstring>

namespace talvi {

bool json_too_deep(std::string_view text) {
  size_t depth = 0;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    char c = *at++;
    if (c == '"') {
      // Strings are most of the bytes: jump from quote to quote (memchr
      // scans many bytes at a time); a quote after an odd run of
      // backslashes is part of the string.
      while (true) {
        auto quote = static_cast<const char*>(std::memchr(at, '"', static_cast<size_t>(end - at)));
        if (!quote) return false;
        size_t backslashes = 0;
        for (const char* back = quote; back > at && back[-1] == '\\'; --back) ++backslashes;
        at = quote + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<Json> parse_json(std::string_view text) {
  if (json_too_deep(text)) return fail("JSON 嵌套过深（超过 " + std::to_string(kMaxJsonDepth) + " 层）");
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("JSON 格式错误：") + error.what());
  }
}

Json parse_json_or_discarded(std::string_view text) {
  if (json_too_deep(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace talvi
