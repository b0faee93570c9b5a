#include <gtest/gtest.h>

#include <cstdlib>

#include "llm/client.h"
#include "support/printers.h"
#include "support/recording_sink.h"

namespace talvi {
namespace {

Json event(const char* type, Json data) { return {{"type", type}, {"data", std::move(data)}}; }

Json call(const char* id, const char* name, const char* arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

struct Replay {
  StreamAccumulator accumulator;
  test::RecordingSink sink;
  std::optional<std::string> error;
};

// Feeds `body` through the line splitter in pieces of `piece` bytes, as the
// network might deliver it, then ends the body.
Replay replay(const std::string& body, size_t piece) {
  Replay r;
  LineSplitter splitter;
  for (size_t at = 0; at < body.size() && !r.error && !r.accumulator.done; at += piece)
    splitter.feed(std::string_view(body).substr(at, piece), [&](std::string_view line) {
      if (!r.error && !r.accumulator.done) r.error = handle_sse_line(r.accumulator, line, &r.sink);
    });
  if (!r.error && !r.accumulator.done) {
    if (auto rest = splitter.rest()) r.error = handle_sse_line(r.accumulator, *rest, &r.sink);
    if (!r.error) r.error = finish_body(r.accumulator, &r.sink);
  }
  return r;
}

const std::string kStream =
    ": keep-alive\r\n"
    "event: message\r\n"
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"想一想\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\n\n"
    "data: not json at all\n\n"
    "data: {\"no_choices\":true}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\",\"function\":{\"name\":\"list_\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"name\":\"dir\",\"arguments\":\"{}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"pa\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"th\\\":\\\"a\\\"}\"}}]}}]}\n\n"
    "data:[DONE]\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n";

TEST(SseStream, SameResultHoweverTheBytesArrive) {
  for (size_t piece : {1, 2, 7, 64, 100000}) {
    SCOPED_TRACE(piece);
    Replay r = replay(kStream, piece);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.accumulator.done);
    EXPECT_EQ(r.accumulator.content, "你好");
    EXPECT_EQ(r.accumulator.tool_calls,
              Json::array({call("call_a", "read_file", R"({"path":"a"})"), call("call_b", "list_dir", "{}")}));
    EXPECT_EQ(r.sink.events, Json::array({event("reasoning", "想一想"), event("delta", "你好")}));
  }
}

TEST(SseStream, LaterIndexFirstLeavesEmptyEntries) {
  Replay r = replay("data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\"}]}}]}\n", 1000);
  EXPECT_EQ(r.accumulator.tool_calls, Json::array({call("", "", ""), call("b", "", "")}));
}

TEST(SseStream, DoneAloneCompletesEmpty) {
  Replay r = replay("data: [DONE]\n\n", 1000);
  EXPECT_TRUE(r.accumulator.done);
  EXPECT_EQ(r.accumulator.content, "");
  EXPECT_EQ(r.accumulator.tool_calls, Json::array());
  EXPECT_FALSE(r.accumulator.got_chunk);
}

TEST(SseStream, ErrorsInTheReply) {
  EXPECT_EQ(replay("data: {\"error\":{\"message\":\"quota\"}}\n", 1000).error,
            R"(模型返回错误：{"message":"quota"})");
  EXPECT_EQ(replay("{\"error\": \"bad model\"}", 1000).error, R"(模型返回错误："bad model")");
  std::string junk(400, 'x');
  EXPECT_EQ(replay("<html>" + junk + "</html>\n", 1000).error, "无法解析模型响应：<html>" + junk.substr(0, 294));
  EXPECT_FALSE(replay("", 1000).error) << "an empty body is an empty answer";
  // Nesting that copying would recurse through ends the stream with a clear error.
  std::string deep = std::string(150000, '[') + std::string(150000, ']');
  EXPECT_EQ(replay("data: {\"choices\":" + deep + ",\"b\":1}\n\n", 4096).error, "无法解析模型响应：JSON 嵌套过深");
  EXPECT_EQ(replay("{\"a\":" + deep + "}", 4096).error, "无法解析模型响应：{\"a\":" + std::string(295, '['));
}

TEST(SseStream, PlainJsonAnswerMatchesTheStream) {
  Json answer = {{"choices",
                  {{{"message",
                     {{"role", "assistant"},
                      {"content", "你好"},
                      {"reasoning_content", "想一想"},
                      {"tool_calls",
                       {call("call_a", "read_file", R"({"path":"a"})"), call("call_b", "list_dir", "{}")}}}}}}}};
  Replay plain = replay(dump_pretty(answer), 5);
  Replay streamed = replay(kStream, 1000);
  EXPECT_FALSE(plain.error);
  EXPECT_EQ(plain.accumulator.content, streamed.accumulator.content);
  EXPECT_EQ(plain.accumulator.tool_calls, streamed.accumulator.tool_calls);
  EXPECT_EQ(plain.sink.events, streamed.sink.events);
}

TEST(SseStream, ReasoningFallsBackToTheReasoningMember) {
  Replay r = replay("data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\",\"content\":\"\"}}]}\n", 1000);
  EXPECT_EQ(r.sink.events, Json::array({event("reasoning", "r")}));
  EXPECT_TRUE(r.accumulator.got_chunk);
}

TEST(LineSplitter, RefusesALineOverTheLimit) {
  LineSplitter splitter;
  std::string big(kMaxLineBytes - 1, 'a');
  int lines = 0;
  EXPECT_TRUE(splitter.feed(big, [&](std::string_view) { ++lines; }));
  EXPECT_FALSE(splitter.feed("b", [&](std::string_view) { ++lines; }));
  EXPECT_EQ(lines, 0);
}

Profile model_profile(std::string base_url) {
  Profile profile;
  profile.id = "p";
  profile.name = "测试";
  profile.base_url = std::move(base_url);
  profile.model = " m1 ";
  return profile;
}

TEST(ChatRequest, AddressAndChecks) {
  Config config;
  struct Case {
    std::string base;
    std::string url_or_error;
  };
  for (const auto& c : std::vector<Case>{{"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
                                         {" https://x.example/api/chat/completions// ", "https://x.example/api/chat/completions"},
                                         {"  ", "模型「测试」未填写接口地址"}}) {
    auto request = build_chat_request(model_profile(c.base), config);
    EXPECT_EQ(request ? request->url : request.error(), c.url_or_error);
  }
  Profile no_model = model_profile("https://api.example.com/v1");
  no_model.model = " ";
  EXPECT_EQ(build_chat_request(no_model, config).error(), "模型「测试」未填写模型名称");
}

TEST(ChatRequest, HeadersInOrder) {
  Config config;
  Profile profile = model_profile("https://api.example.com/v1");
  ::setenv("TALVI_TEST_LLM_KEY", "sk-from-env", 1);
  profile.api_key = " $TALVI_TEST_LLM_KEY ";
  profile.headers = {{"X-Team", "t"}};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(build_chat_request(profile, config)->headers,
            (Headers{{"Content-Type", "application/json"}, {"Accept", "text/event-stream"},
                     {"Authorization", "Bearer sk-from-env"}, {"X-Team", "t"}}));
  ::unsetenv("TALVI_TEST_LLM_KEY");
  EXPECT_EQ(build_chat_request(profile, config)->headers,
            (Headers{{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}, {"X-Team", "t"}}));
  profile.api_key = "sk-plain";
  profile.headers = {{"Authorization", "Token custom"}};
  EXPECT_EQ(build_chat_request(profile, config)->headers,
            (Headers{{"Content-Type", "application/json"}, {"Accept", "text/event-stream"},
                     {"Authorization", "Token custom"}}));
}

TEST(ChatRequest, BodyMembersAndTemperature) {
  Config config;
  Profile profile = model_profile("https://api.example.com/v1");
  Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  Json tools = Json::array({{{"type", "function"}, {"function", {{"name", "t"}}}}});
  struct Case {
    Json temperature;
    std::optional<double> sent;
  };
  for (const auto& c : std::vector<Case>{{"", std::nullopt}, {"0.7", 0.7}, {" 1 ", 1.0}, {"warm", std::nullopt},
                                         {0.2, 0.2}, {nullptr, std::nullopt}}) {
    config.agent.temperature = c.temperature;
    Json body = build_chat_body(profile, config, messages, tools);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    std::vector<std::string> expected = {"model", "messages", "stream"};
    if (c.sent) expected.push_back("temperature");
    expected.push_back("tools");
    EXPECT_EQ(keys, expected) << c.temperature;
    if (c.sent) {
      EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), *c.sent);
    }
    EXPECT_EQ(body["model"], "m1");
  }
  EXPECT_FALSE(build_chat_body(profile, config, messages).contains("tools"));
}

}  // namespace
}  // namespace talvi
