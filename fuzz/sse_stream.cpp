// The model client's reply reader, driven as stream_step and complete_once
// drive it: the body arrives in pieces, LineSplitter cuts lines,
// handle_sse_line takes each line until an error or "[DONE]", then the last
// unfinished line and finish_body. Chunks reach handle_chunk from there.
//
// Input: the reply body, cut into pieces as support.h describes (a seed is a
// body followed by two zero bytes).
//
// Properties, beyond "no crash":
//   - the same events, text, tool calls and error however the bytes arrive
//     (the reply is read a second time as one piece);
//   - the accumulated text is exactly the "delta" events joined, and
//     "reasoning" and "delta" events carry non-empty text;
//   - every assembled tool call has the form client.h states, and there are
//     at most kMaxToolCalls of them;
//   - an error is one of the texts that end an attempt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "llm/client.h"
#include "llm/events.h"
#include "support.h"

namespace {

using talvi::Json;
using talvi::fuzz::require;

class RecordingSink : public talvi::EventSink {
 public:
  void emit(std::string_view type, const Json& data) override { events.emplace_back(std::string(type), data); }
  std::vector<std::pair<std::string, Json>> events;
};

struct Reading {
  std::vector<std::pair<std::string, Json>> events;
  std::optional<std::string> error;
  std::string content;
  Json tool_calls;
  bool done = false;

  bool operator==(const Reading&) const = default;
};

Reading read_reply(const std::vector<std::string>& pieces) {
  talvi::StreamAccumulator accumulator;
  talvi::LineSplitter splitter;
  RecordingSink sink;
  std::optional<std::string> error;
  auto on_line = [&](std::string_view line) {
    if (!error && !accumulator.done) error = talvi::handle_sse_line(accumulator, line, &sink);
  };
  for (const auto& piece : pieces) require(splitter.feed(piece, on_line), "lines this short always fit");
  if (!error && !accumulator.done) {
    if (auto rest = splitter.rest()) on_line(*rest);
    if (!error && !accumulator.done) error = talvi::finish_body(accumulator, &sink);
  }
  return {std::move(sink.events), std::move(error), std::move(accumulator.content), std::move(accumulator.tool_calls),
          accumulator.done};
}

void check_reading(const Reading& reading) {
  std::string joined;
  for (const auto& [type, data] : reading.events) {
    if (type != "delta" && type != "reasoning") continue;
    require(data.is_string() && !data.get_ref<const std::string&>().empty(), "text events carry non-empty text");
    if (type == "delta") joined += data.get_ref<const std::string&>();
  }
  require(joined == reading.content, "the text is the delta events joined");

  require(reading.tool_calls.is_array() && reading.tool_calls.size() <= talvi::kMaxToolCalls,
          "tool calls are an array of at most kMaxToolCalls");
  for (const Json& call : reading.tool_calls) {
    require(call.is_object() && call.size() == 3, "a tool call has id, type and function");
    require(call.contains("id") && call["id"].is_string(), "a tool call's id is text");
    require(call.contains("type") && call["type"] == "function", "a tool call's type is \"function\"");
    require(call.contains("function") && call["function"].is_object(), "a tool call has a function");
    const Json& function = call["function"];
    require(function.size() == 2 && function.contains("name") && function["name"].is_string() &&
                function.contains("arguments") && function["arguments"].is_string(),
            "a function has text name and arguments");
  }
  if (reading.error) {
    const std::string& text = *reading.error;
    require(text.starts_with("模型返回错误：") || text.starts_with("无法解析模型响应："),
            "an error names the model's error or the unreadable answer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::vector<std::string> pieces = talvi::fuzz::Pieces(data, size).all();
  Reading reading = read_reply(pieces);
  check_reading(reading);

  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  require(read_reply({whole}) == reading, "the reply reads the same however the bytes arrive");
  return 0;
}
