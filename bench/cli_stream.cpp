// Reading a command-line agent's output: 100,000 generated lines in each
// agent's format (answer pieces, reasoning, tool calls with their output,
// session and end lines, and lines the reader ignores) through the stream
// parser and the recorder that turns items into events and messages, into a
// sink that only counts; against parsing the same bytes as plain JSON lines.
//
// Prints both medians per format and their ratio. Goal: at most 1.5×.
// An agent's name as the argument measures its format alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli_agent/stream.h"
#include "cli_agent/turn.h"
#include "table_row.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvi::Json;
using talvi::dump_compact;
constexpr int kLines = 100000;
constexpr int kRounds = 11;
constexpr double kGoal = 1.5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class CountingSink : public talvi::EventSink {
 public:
  void emit(std::string_view, const Json&) override { ++events; }
  size_t events = 0;
};

std::string piece(int n) { return "第 " + std::to_string(n) + " 段回答：the quick brown fox 跳过了懒狗。"; }
std::string output(int n) {
  std::string text;
  for (int line = 0; line < 6; ++line) text += "src/file_" + std::to_string(n + line) + ".ts:42: 找到了 match\n";
  return text;
}

// One line of the agent's stream; `n` walks through the kinds of line.
std::string line_of(const std::string& agent, int n) {
  std::string id = "call_" + std::to_string(n / 10);
  int kind = n % 10;
  if (agent == "codex") {
    switch (kind) {
      case 0: return dump_compact(Json{{"type", "item.started"}, {"item", {{"id", id}, {"type", "command_execution"}, {"command", "rg match src"}, {"status", "in_progress"}}}});
      case 1: return dump_compact(Json{{"type", "item.completed"}, {"item", {{"id", id}, {"type", "command_execution"}, {"command", "rg match src"}, {"aggregated_output", output(n)}, {"exit_code", n % 3 == 0 ? 1 : 0}, {"status", "completed"}}}});
      case 2: return dump_compact(Json{{"type", "item.completed"}, {"item", {{"id", "r" + id}, {"type", "reasoning"}, {"text", "**想一想** " + piece(n)}}}});
      case 3: return dump_compact(Json{{"type", "turn.completed"}, {"usage", {{"input_tokens", 1200}, {"output_tokens", 80}}}});
      case 4: return dump_compact(Json{{"type", "thread.started"}, {"thread_id", "0199a213-81c0-7800-8aa1-bbab2a035a53"}});
      default: return dump_compact(Json{{"type", "item.completed"}, {"item", {{"id", "m" + std::to_string(n)}, {"type", "agent_message"}, {"text", piece(n)}}}});
    }
  }
  if (agent == "gemini") {
    switch (kind) {
      case 0: return dump_compact(Json{{"type", "tool_use"}, {"timestamp", "2026-12-14T06:00:00.000Z"}, {"tool_name", "run_shell_command"}, {"tool_id", id}, {"parameters", {{"command", "rg match src"}}}});
      case 1: return dump_compact(Json{{"type", "tool_result"}, {"timestamp", "2026-12-14T06:00:01.000Z"}, {"tool_id", id}, {"status", "success"}, {"output", output(n)}});
      case 2: return dump_compact(Json{{"type", "message"}, {"timestamp", "2026-12-14T06:00:01.000Z"}, {"role", "user"}, {"content", piece(n)}});
      case 3: return dump_compact(Json{{"type", "result"}, {"timestamp", "2026-12-14T06:00:02.000Z"}, {"status", "success"}, {"stats", {{"total_tokens", 1300}}}});
      case 4: return dump_compact(Json{{"type", "init"}, {"timestamp", "2026-12-14T06:00:00.000Z"}, {"session_id", "c8a4e0f2-5b1d-4f6a-9e3c-7d2b8a1f0e65"}, {"model", "gemini-2.5-pro"}});
      default: return dump_compact(Json{{"type", "message"}, {"timestamp", "2026-12-14T06:00:01.000Z"}, {"role", "assistant"}, {"content", piece(n)}, {"delta", true}});
    }
  }
  if (agent == "agy") {
    std::string index = std::to_string(n / 10);
    switch (kind) {
      case 0: return dump_compact(Json{{"type", "step_update"}, {"step_update", {{"step_index", n / 10}, {"step_type", "tool"}, {"tool_info", {{"name", "run_command"}}}, {"parameters", {{"command_line", "rg match src"}}}, {"state", "RUNNING"}}}});
      case 1: return dump_compact(Json{{"type", "step_update"}, {"step_update", {{"step_index", n / 10}, {"step_type", "tool"}, {"tool_info", {{"name", "run_command"}}}, {"state", "DONE"}, {"output", output(n)}}}});
      case 2: return dump_compact(Json{{"type", "step_update"}, {"step_update", {{"step_index", n / 10}, {"step_type", "agent_response"}, {"thinking_delta", piece(n)}}}});
      case 3: return dump_compact(Json{{"type", "result"}, {"conversation_id", "6d2e9a41-3c7f-4b08-a5e1-9f4c0b7d2e63"}, {"status", "SUCCESS"}});
      case 4: return dump_compact(Json{{"type", "init"}, {"conversation_id", "6d2e9a41-3c7f-4b08-a5e1-9f4c0b7d2e63"}});
      default: return dump_compact(Json{{"type", "step_update"}, {"step_update", {{"step_index", n / 10}, {"step_type", "agent_response"}, {"text_delta", piece(n)}}}});
    }
  }
  std::string session = "3f2b9c4e-8a71-4d0c-9b5e-2c6d1e7fa904";
  switch (kind) {
    case 0: return dump_compact(Json{{"type", "assistant"}, {"message", {{"id", "msg_1"}, {"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", "rg match src"}}}}})}}}, {"parent_tool_use_id", nullptr}, {"session_id", session}});
    case 1: return dump_compact(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", output(n)}, {"is_error", false}}})}}}, {"parent_tool_use_id", nullptr}, {"session_id", session}});
    case 2: return dump_compact(Json{{"type", "stream_event"}, {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", piece(n)}}}}}, {"parent_tool_use_id", nullptr}, {"session_id", session}});
    case 3: return dump_compact(Json{{"type", "stream_event"}, {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "sub"}}}}}, {"parent_tool_use_id", "toolu_9"}, {"session_id", session}});
    case 4: return dump_compact(Json{{"type", "system"}, {"subtype", "init"}, {"session_id", session}, {"tools", Json::array({"Bash", "Read", "Edit"})}});
    default: return dump_compact(Json{{"type", "stream_event"}, {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece(n)}}}}}, {"parent_tool_use_id", nullptr}, {"session_id", session}});
  }
}

std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    lines.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  bool all_hold = true;
  for (const std::string agent : {"claude", "codex", "gemini", "agy"}) {
    if (argc > 1 && agent != argv[1]) continue;  // one format only
    std::string bytes;
    for (int n = 0; n < kLines; ++n) bytes += line_of(agent, n) + "\n";
    const std::vector<std::string> lines = split_lines(bytes);
    std::vector<double> ours;
    std::vector<double> plain;
    size_t events = 0;
    size_t messages_kept = 0;
    size_t parsed = 0;
    for (int round = 0; round < kRounds; ++round) {
      {
        // The conversation outlives the run (it is saved with the session):
        // freeing it is not part of reading the stream.
        Json messages = Json::array();
        auto start = Clock::now();
        CountingSink sink;
        talvi::StreamParser parser(agent);
        talvi::RunRecorder recorder(messages, sink);
        std::vector<talvi::StreamItem> items;
        for (const auto& line : lines) {
          items.clear();
          parser.parse(line, items);
          for (auto& item : items) recorder.apply(std::move(item));
        }
        recorder.finish(false);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        events = sink.events;
        messages_kept = messages.size();
      }
      {
        auto start = Clock::now();
        size_t objects = 0;
        for (const auto& line : lines) objects += Json::parse(line, nullptr, false).is_object();
        plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        parsed = objects;
      }
    }
    double ours_ms = median(ours);
    double plain_ms = median(plain);
    double ratio = ours_ms / plain_ms;
    bool holds = ratio <= kGoal;
    all_hold = all_hold && holds;
    std::printf(
        "%-7s %zu lines (%.1f MB): parse + events %.1f ms (%zu events, %zu messages), plain JSON lines %.1f ms (%zu "
        "objects), ratio %.2f×\n",
        agent.c_str(), lines.size(), bytes.size() / 1e6, ours_ms, events, messages_kept, plain_ms, parsed, ratio);
    talvi::bench::table_row("cli stream " + agent + " (100k lines)", talvi::bench::number(ours_ms, "%.1f ms"),
                            talvi::bench::number(plain_ms, "%.1f ms"), talvi::bench::number(ratio, "%.2f×"), "≤ 1.5×",
                            holds);
  }
  return all_hold ? 0 : 1;
}
