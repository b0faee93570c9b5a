// Preparing the request messages of one agent step from a long conversation:
// 2,000 messages with 500 tool outputs of 5 KB each, fitted into the default
// budget of 100,000 characters, against a plain deep copy of the same
// conversation (what a copy-everything-then-trim approach would pay first).
//
// Prints both medians and their ratio. Goal: under 5 ms per step.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/prompt.h"
#include "base/json.h"
#include "store/config.h"
#include "table_row.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 21;
constexpr double kGoalMilliseconds = 5.0;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// About `bytes` bytes of command output: ASCII listing lines with some Chinese.
std::string tool_output(int seed, size_t bytes) {
  std::string text;
  for (int line = 0; text.size() < bytes; ++line)
    text += "-rw-r--r--  1 user  staff  " + std::to_string((seed * 7919 + line * 104729) % 1000000) + "  3月 12 10:4" +
            std::to_string(line % 10) + "  照片_" + std::to_string(line) + ".jpg\n";
  text.resize(bytes);
  // A cut in the middle of a character would be invalid UTF-8; keep whole characters.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

talvi::Json tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// 250 tool turns (question, two calls with their outputs, answer) alternating
// with 250 plain exchanges: 2,000 messages, 500 of them tool outputs.
talvi::Json build_conversation() {
  talvi::Json messages = talvi::Json::array();
  int call = 0;
  for (int turn = 0; turn < 250; ++turn) {
    messages.push_back(
        {{"role", "user"}, {"content", "把下载文件夹里第 " + std::to_string(turn) + " 批照片按日期整理一下。"}});
    for (int step = 0; step < 2; ++step) {
      std::string id = "call_" + std::to_string(++call);
      messages.push_back({{"role", "assistant"},
                          {"content", step == 0 ? "我先看看文件夹里有什么。" : ""},
                          {"tool_calls", talvi::Json::array({tool_call(id, "run_shell",
                                                                       R"({"command":"ls -la ~/Downloads/batch)" +
                                                                           std::to_string(turn) + R"("})")})}});
      messages.push_back(
          {{"role", "tool"}, {"tool_call_id", id}, {"content", tool_output(call, 5 * 1024)}, {"status", "ok"}});
    }
    messages.push_back(
        {{"role", "assistant"}, {"content", "已经整理好了：按拍摄日期分成了 12 个文件夹，共 87 张照片。"}});
    messages.push_back({{"role", "user"}, {"content", "谢谢，顺便说一下一共占了多少空间？"}});
    messages.push_back({{"role", "assistant"}, {"content", "这一批照片一共占用约 412 MB。"}});
  }
  return messages;
}

}  // namespace

int main() {
  const talvi::Json conversation = build_conversation();
  size_t tools = std::count_if(conversation.begin(), conversation.end(),
                               [](const talvi::Json& message) { return message["role"] == "tool"; });
  std::printf("conversation: %zu messages, %zu tool outputs, %zu bytes as JSON\n", conversation.size(), tools,
              talvi::dump_compact(conversation).size());

  talvi::Profile profile;
  const size_t budget = 100000;
  std::vector<double> prepare, copy;
  size_t kept = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    talvi::Json messages = talvi::prepare_messages(conversation, profile, "auto", budget);
    prepare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    kept = messages.size();

    start = Clock::now();
    talvi::Json whole = conversation;
    copy.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (whole.size() != conversation.size()) return 1;
  }
  double prepare_ms = median(prepare);
  double copy_ms = median(copy);
  std::printf("kept %zu messages within %zu characters\n", kept, budget);
  std::printf("prepare_messages:            %8.3f ms\n", prepare_ms);
  std::printf("deep copy of the whole list: %8.3f ms\n", copy_ms);
  std::printf("ratio prepare/copy:          %8.3f  (goal: prepare under %.0f ms)\n", prepare_ms / copy_ms,
              kGoalMilliseconds);
  bool met = kept > 0 && prepare_ms < kGoalMilliseconds;
  talvi::bench::table_row("prepare_messages (ms)", talvi::bench::number(prepare_ms, "%.3f"),
                          talvi::bench::number(copy_ms, "%.3f"), talvi::bench::number(prepare_ms / copy_ms, "%.3f"),
                          "under " + talvi::bench::number(kGoalMilliseconds, "%.0f") + " ms", met);
  std::printf("%s\n", met ? "goal met" : "GOAL MISSED");
  return met ? 0 : 1;
}
