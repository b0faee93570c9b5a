#include "base/json.h"

namespace talvi {

bool json_too_deep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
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
