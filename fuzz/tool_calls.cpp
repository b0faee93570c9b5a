// The agent's readers of what a model wrote for tools: read_tool_arguments
// (native tool-call arguments) and parse_text_tool_calls (the text protocol's
// <tool_call> blocks). The whole input goes to both.
//
// Properties, beyond "no crash":
//   - read_tool_arguments gives an object or an error text;
//   - every call parse_text_tool_calls finds has a fresh "call_…" id, type
//     "function", a non-empty name and arguments that read back as an object
//     or other JSON value; `rest` is set (trimmed) only when a call was found.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop.h"
#include "base/json.h"
#include "base/text.h"
#include "support.h"

namespace {

using talvi::Json;
using talvi::fuzz::require;

void check_arguments(std::string_view text) {
  auto arguments = talvi::read_tool_arguments(text);
  if (arguments)
    require(arguments->is_object(), "arguments that read are an object");
  else
    require(!arguments.error().empty(), "arguments that do not read have an error text");
}

void check_text_calls(const std::string& text) {
  // Trimmed text never starts with a space, so this cannot be a real rest.
  const std::string kUnset = " unset";
  std::string rest = kUnset;
  std::vector<Json> calls = talvi::parse_text_tool_calls(text, rest);
  if (calls.empty()) {
    require(rest == kUnset, "rest is left alone when no call was found");
    return;
  }
  require(rest == talvi::trim(rest), "rest is set to the trimmed text without the blocks");
  require(text.find("<tool_call>") != std::string::npos, "calls come from <tool_call> blocks");
  for (const Json& call : calls) {
    require(call.is_object() && call.size() == 3 && call.contains("id") && call.contains("type") &&
                call.contains("function"),
            "a call has id, type and function");
    require(call["id"].is_string() && call["id"].get_ref<const std::string&>().starts_with("call_"),
            "a call's id is \"call_…\"");
    require(call["type"] == "function", "a call's type is \"function\"");
    const Json& function = call["function"];
    require(function.is_object() && function.contains("name") && function.contains("arguments"),
            "a call's function has a name and arguments");
    require(function["name"].is_string() &&
                !function["name"].get_ref<const std::string&>().empty(),
            "a call names its tool");
    require(function["arguments"].is_string(), "a call's arguments are JSON text");
    require(talvi::parse_json(function["arguments"].get_ref<const std::string&>()).has_value(),
            "a call's arguments read back as JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check_arguments(text);
  check_text_calls(text);
  return 0;
}
