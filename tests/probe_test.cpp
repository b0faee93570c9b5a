// The model probe: the judging of each finding from what came back, the
// context-window sources, and /api/test_model of the real program against
// the fake service in its endpoint modes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/probe.h"
#include "base/json.h"
#include "store/config.h"
#include "support/fake_model.h"
#include "support/live_talvi.h"
#include "support/printers.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

using namespace std::chrono_literals;

// ---- Judging ---------------------------------------------------------------------

ProbeReply streamed(std::string content, Json calls = Json::array()) {
  ProbeReply reply;
  reply.status = 200;
  reply.content_type = "text/event-stream";
  reply.saw_data_line = true;
  reply.content = std::move(content);
  reply.tool_calls = std::move(calls);
  return reply;
}

ProbeReply failed(long status, std::string text) {
  ProbeReply reply;
  reply.status = status;
  reply.failure = std::move(text);
  return reply;
}

Json call(const std::string& name, const std::string& arguments) {
  return Json::array({Json{{"id", "c"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}}});
}

Json as_json(const std::optional<ProbeFinding>& finding) {
  if (!finding) return nullptr;
  return {{"result", finding->result}, {"message", finding->message}, {"evidence", finding->evidence}};
}

TEST(ProbeJudging, NativeToolAnswers) {
  ProbeReply hang;
  hang.timed_out = true;
  ProbeReply html;
  html.status = 200;
  html.content_type = "text/html; charset=utf-8";
  html.body_start = "<!DOCTYPE html><html><body>Welcome</body></html>";
  ProbeReply broken = streamed("");
  broken.unreadable_data_lines = 1;
  broken.body_start = "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"get_ti";
  ProbeReply error = streamed("");
  error.error = "模型返回错误：{\"message\":\"quota\"}";
  std::string long_text(300, 'x');

  const std::vector<std::tuple<std::string, ProbeReply, Json>> cases = {
      {"a call comes back", streamed("", call("get_time", "{}")),
       {{"result", "native"}, {"message", ""},
        {"evidence", R"(HTTP 200：[{"id":"c","type":"function","function":{"name":"get_time","arguments":"{}"}}])"}}},
      {"a call without arguments", streamed("", call("get_time", "")),
       {{"result", "native"}, {"message", ""},
        {"evidence", R"(HTTP 200：[{"id":"c","type":"function","function":{"name":"get_time","arguments":""}}])"}}},
      {"400 naming tools", failed(400, "HTTP 400：{\"error\":\"tools are not supported\"}"),
       {{"result", "prompt"}, {"message", ""}, {"evidence", "HTTP 400：{\"error\":\"tools are not supported\"}"}}},
      {"422 naming functions", failed(422, "HTTP 422：Function calling is unavailable"),
       {{"result", "prompt"}, {"message", ""}, {"evidence", "HTTP 422：Function calling is unavailable"}}},
      {"400 about something else", failed(400, "HTTP 400：bad model name"),
       {{"result", "unknown"}, {"message", "无法判断：服务返回 HTTP 400"}, {"evidence", "HTTP 400：bad model name"}}},
      {"500 naming tools", failed(500, "HTTP 500：tool runner crashed"),
       {{"result", "unknown"}, {"message", "无法判断：服务返回 HTTP 500"}, {"evidence", "HTTP 500：tool runner crashed"}}},
      {"no answer in time", hang,
       {{"result", "unknown"}, {"message", "无法判断：服务在时限内没有回答"}, {"evidence", "HTTP 0：(无内容)"}}},
      {"refused connection", failed(0, "网络错误：Couldn't connect to server（请检查接口地址或代理设置）"),
       {{"result", "unknown"},
        {"message", "无法判断：网络错误：Couldn't connect to server（请检查接口地址或代理设置）"},
        {"evidence", "网络错误：Couldn't connect to server（请检查接口地址或代理设置）"}}},
      {"a web page", html,
       {{"result", "unknown"}, {"message", "无法判断：服务返回的是网页而不是模型的回答"},
        {"evidence", "HTTP 200：<!DOCTYPE html><html><body>Welcome</body></html>"}}},
      {"a call with cut arguments", streamed("", call("get_time", "{\"zone\": ")),
       {{"result", "unknown"}, {"message", "无法判断：工具调用的参数不是合法的 JSON"},
        {"evidence", R"(HTTP 200：[{"id":"c","type":"function","function":{"name":"get_time","arguments":"{\"zone\": "}}])"}}},
      {"a stream that is not JSON", broken,
       {{"result", "unknown"}, {"message", "无法判断：模型的回答不是合法的 JSON"},
        {"evidence", "HTTP 200：" + broken.body_start}}},
      {"an error in the stream", error,
       {{"result", "unknown"}, {"message", "无法判断：模型返回错误：{\"message\":\"quota\"}"}, {"evidence", "HTTP 200：(无内容)"}}},
      {"evidence is cut to 200 characters", failed(400, "HTTP 400：tools " + long_text),
       {{"result", "prompt"}, {"message", ""}, {"evidence", "HTTP 400：tools " + std::string(185, 'x')}}},
      {"text without a call", streamed("I cannot tell the time."), nullptr},
  };
  for (const auto& [name, reply, expected] : cases) EXPECT_EQ(as_json(judge_native_tools(reply)), expected) << name;
}

TEST(ProbeJudging, TextProtocolAnswers) {
  ProbeReply native = streamed("I cannot tell the time.");
  ProbeReply hang;
  hang.timed_out = true;
  const std::vector<std::tuple<std::string, ProbeReply, Json>> cases = {
      {"a well-formed block", streamed("<tool_call>\n{\"name\": \"get_time\", \"arguments\": {}}\n</tool_call>"),
       {{"result", "prompt"}, {"message", ""},
        {"evidence", "HTTP 200：<tool_call>\n{\"name\": \"get_time\", \"arguments\": {}}\n</tool_call>"}}},
      {"a block without its end", streamed("好的 <tool_call>{\"name\":\"get_time\"}"),
       {{"result", "prompt"}, {"message", ""}, {"evidence", "HTTP 200：好的 <tool_call>{\"name\":\"get_time\"}"}}},
      {"a block that is not JSON", streamed("<tool_call>get_time()</tool_call>"),
       {{"result", "none"}, {"message", ""},
        {"evidence", "HTTP 200：I cannot tell the time.；提示词模式：HTTP 200：<tool_call>get_time()</tool_call>"}}},
      {"another tool named", streamed("<tool_call>{\"name\":\"run_shell\",\"arguments\":{}}</tool_call>"),
       {{"result", "none"}, {"message", ""},
        {"evidence",
         "HTTP 200：I cannot tell the time.；提示词模式：HTTP 200：<tool_call>{\"name\":\"run_shell\",\"arguments\":{}}</tool_call>"}}},
      {"plain text again", streamed("It is noon."),
       {{"result", "none"}, {"message", ""}, {"evidence", "HTTP 200：I cannot tell the time.；提示词模式：HTTP 200：It is noon."}}},
      {"no answer in time", hang,
       {{"result", "unknown"}, {"message", "无法判断：服务在时限内没有回答"}, {"evidence", "HTTP 0：(无内容)"}}},
  };
  for (const auto& [name, reply, expected] : cases) EXPECT_EQ(as_json(judge_prompt_tools(native, reply)), expected) << name;
}

TEST(ProbeJudging, ImageAnswers) {
  ProbeReply hang;
  hang.timed_out = true;
  const std::vector<std::tuple<std::string, ProbeReply, std::string, std::string>> cases = {
      {"the number alone", streamed("47"), "yes", ""},
      {"in a sentence", streamed("图中的数字是 47。"), "yes", ""},
      {"inside a longer number", streamed("147"), "no", ""},
      {"another number", streamed("74"), "no", ""},
      {"an empty answer", streamed(""), "no", ""},
      {"400 refusing images", failed(400, "HTTP 400：image_url is not supported"), "no", ""},
      {"500", failed(500, "HTTP 500：boom"), "unknown", "无法判断：服务返回 HTTP 500"},
      {"no answer in time", hang, "unknown", "无法判断：服务在时限内没有回答"},
  };
  for (const auto& [name, reply, result, message] : cases) {
    ProbeFinding finding = judge_vision(reply, 47);
    EXPECT_EQ(finding.result, result) << name;
    EXPECT_EQ(finding.message, message) << name;
  }
}

TEST(ProbeContext, WhereServicesSayIt) {
  auto models = [](Json entry) {
    entry["id"] = "m";
    return Json{{"data", Json::array({Json{{"id", "other"}, {"context_length", 1}}, entry})}};
  };
  const std::vector<std::tuple<std::string, Json, std::optional<std::uint64_t>>> from_models = {
      {"context_length", models({{"context_length", 32768}}), 32768},
      {"context_window", models({{"context_window", 200000}}), 200000},
      {"max_context_length", models({{"max_context_length", 8192}}), 8192},
      {"max_model_len (vLLM)", models({{"max_model_len", 4096}}), 4096},
      {"max_input_tokens", models({{"max_input_tokens", 1000000}}), 1000000},
      {"first named wins", models({{"context_length", 100}, {"max_model_len", 200}}), 100},
      {"zero is no answer", models({{"context_length", 0}}), std::nullopt},
      {"text is no answer", models({{"context_length", "32k"}}), std::nullopt},
      {"another model's entry", Json{{"data", {{{"id", "other"}, {"context_length", 5}}}}}, std::nullopt},
      {"no data", Json{{"object", "list"}}, std::nullopt},
  };
  for (const auto& [name, answer, tokens] : from_models) EXPECT_EQ(context_from_models(answer, "m"), tokens) << name;

  const std::vector<std::tuple<std::string, Json, std::optional<std::uint64_t>>> from_ollama = {
      {"trained length", Json{{"model_info", {{"qwen2.context_length", 32768}}}}, 32768},
      {"num_ctx smaller", Json{{"model_info", {{"llama.context_length", 131072}}}, {"parameters", "stop \"<|eot|>\"\nnum_ctx                        8192"}}, 8192},
      {"num_ctx larger", Json{{"model_info", {{"llama.context_length", 4096}}}, {"parameters", "num_ctx 16384"}}, 4096},
      {"num_ctx alone", Json{{"parameters", "num_ctx 2048\ntemperature 0.7"}}, 2048},
      {"neither", Json{{"model_info", {{"general.architecture", "llama"}}}}, std::nullopt},
  };
  for (const auto& [name, answer, tokens] : from_ollama) EXPECT_EQ(context_from_ollama(answer), tokens) << name;

  const std::vector<std::tuple<std::string, Json, std::optional<std::uint64_t>>> from_lmstudio = {
      {"maximum", Json{{"id", "m"}, {"max_context_length", 32768}}, 32768},
      {"loaded smaller", Json{{"max_context_length", 32768}, {"loaded_context_length", 4096}}, 4096},
      {"neither", Json{{"id", "m"}, {"state", "not-loaded"}}, std::nullopt},
  };
  for (const auto& [name, answer, tokens] : from_lmstudio) EXPECT_EQ(context_from_lmstudio(answer), tokens) << name;

  EXPECT_EQ(service_host("http://localhost:11434/v1/"), "http://localhost:11434");
  EXPECT_EQ(service_host(" http://127.0.0.1:1234 "), "http://127.0.0.1:1234");
}

TEST(ProbeImage, IsAPngOfTheNumberSize) {
  std::string_view png = probe_image_png();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_LT(png.size(), 2048u) << "small enough for any service's image limit";
  EXPECT_GE(kProbeImageNumber, 10);
  EXPECT_LE(kProbeImageNumber, 99);
}

// ---- /api/test_model against the fake service --------------------------------------

class ProbeRoute : public ::testing::Test {
 protected:
  Json profile_json(const test::FakeModel& fake) const {
    Profile profile = test::fake_profile(fake);
    profile.api_key = "sk-probe";
    profile.headers = {{"X-Team", "t1"}};
    Config config;
    config.profiles = {profile};
    return config_to_json(config)["profiles"][0];
  }

  // The probe of one test, without its time ("ms").
  Json probe(const test::LiveTalvi& talvi, const test::FakeModel& fake) {
    auto answer = talvi.post("/api/test_model", {{"profile", profile_json(fake)}, {"proxy", {{"mode", "none"}}}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    Json probe = answer.json().value("probe", Json());
    EXPECT_TRUE(probe.contains("ms")) << answer.body;
    probe.erase("ms");
    return probe;
  }

  test::TempHome home_;
};

Json finding(const std::string& result, const std::string& evidence, const std::string& message = "") {
  Json out = {{"result", result}, {"evidence", evidence}};
  if (!message.empty()) out["message"] = message;
  return out;
}

Json window(std::optional<std::uint64_t> tokens, const std::string& source, const std::string& evidence) {
  return {{"tokens", tokens ? Json(*tokens) : Json()},
          {"k", tokens ? Json(std::max<std::uint64_t>(1, *tokens / 1024)) : Json()},
          {"source", source},
          {"evidence", evidence}};
}

// One table: what the endpoint is, what the probe finds, with its evidence.
TEST_F(ProbeRoute, EndpointToFindings) {
  test::LiveTalvi talvi(TALVI_BINARY);
  const std::string native_call =
      R"(HTTP 200：[{"id":"call_1","type":"function","function":{"name":"get_time","arguments":"{}"}}])";
  const std::string block = "HTTP 200：<tool_call>\n{\"name\": \"get_time\", \"arguments\": {}}\n</tool_call>";
  const std::string tools_refused =
      R"(HTTP 400：{"error":{"message":"this model does not support tools","type":"invalid_request_error"}})";
  const std::string images_refused =
      R"(HTTP 400：{"error":{"message":"image_url is not supported by this model","type":"invalid_request_error"}})";
  const std::string sees = "HTTP 200：图中的数字是 " + std::to_string(kProbeImageNumber) + "。";
  const std::string blind = "HTTP 200：I am sorry, I cannot see pictures.";
  auto no_window = [](const std::string& base) {
    std::string host = service_host(base);
    return window(std::nullopt, "",
                  "服务没有说明上下文长度（/models 没有给出上下文长度；/api/show：HTTP 404：{\"error\":\"fake model: no route for "
                  "/api/show\"}；/api/v0/models：HTTP 404：{\"error\":\"fake model: no route for /api/v0/models/fake-model\"}）");
  };

  struct Case {
    std::string name;
    Json endpoint;
    Json models;  // null: the fake's default list
    std::function<Json(const std::string& base)> expected;
  };
  const std::vector<Case> cases = {
      {"native tools, sees, /models", {{"tools", "native"}, {"vision", "yes"}},
       {{"data", {{{"id", "fake-model"}, {"context_length", 32768}}}}},
       [&](const std::string& base) {
         return Json{{"tools", finding("native", native_call)}, {"vision", finding("yes", sees)},
                     {"context", window(32768, "/models", "GET " + base + "/models：32768")}};
       }},
      {"tools refused with 400, images refused, Ollama", 
       {{"tools", "refuse"}, {"vision", "refuse"},
        {"show", {{"model_info", {{"qwen2.context_length", 32768}}}, {"parameters", "num_ctx 8192"}}}},
       nullptr,
       [&](const std::string& base) {
         return Json{{"tools", finding("prompt", tools_refused)}, {"vision", finding("no", images_refused)},
                     {"context", window(8192, "Ollama /api/show", "POST " + service_host(base) + "/api/show：8192")}};
       }},
      {"text protocol only, blind, LM Studio",
       {{"tools", "text"}, {"vision", "no"}, {"lmstudio", {{"max_context_length", 32768}, {"loaded_context_length", 4096}}}},
       nullptr,
       [&](const std::string& base) {
         return Json{{"tools", finding("prompt", block)}, {"vision", finding("no", blind)},
                     {"context", window(4096, "LM Studio /api/v0/models",
                                        "GET " + service_host(base) + "/api/v0/models/fake-model：4096")}};
       }},
      {"no tools at all, sees, nothing said", {{"tools", "none"}, {"vision", "yes"}}, nullptr,
       [&](const std::string& base) {
         return Json{{"tools", finding("none", "HTTP 200：I cannot tell the time, sorry.；提示词模式：HTTP 200：I cannot tell the time, sorry.")},
                     {"vision", finding("yes", sees)}, {"context", no_window(base)}};
       }},
      {"a tool call with malformed JSON", {{"tools", "malformed"}, {"vision", "no"}}, nullptr,
       [&](const std::string& base) {
         return Json{{"tools", finding("unknown",
                                       R"(HTTP 200：[{"id":"call_1","type":"function","function":{"name":"get_time","arguments":"{\"zone\": "}}])",
                                       "无法判断：工具调用的参数不是合法的 JSON")},
                     {"vision", finding("no", blind)}, {"context", no_window(base)}};
       }},
      {"a web page", {{"tools", "html"}, {"vision", "no"}}, nullptr,
       [&](const std::string& base) {
         return Json{{"tools", finding("unknown", "HTTP 200：<!DOCTYPE html><html><body><h1>Welcome</h1></body></html>",
                                       "无法判断：服务返回的是网页而不是模型的回答")},
                     {"vision", finding("no", blind)}, {"context", no_window(base)}};
       }},
  };
  for (const auto& c : cases) {
    test::FakeModel fake;
    fake.push({{"endpoint", c.endpoint}});
    if (!c.models.is_null()) fake.push({{"models", c.models}});
    EXPECT_EQ(probe(talvi, fake), c.expected(fake.base_url())) << c.name;
    // Every request went with the profile's key and headers, and none changed the settings.
    for (const auto& request : fake.requests()) {
      EXPECT_EQ(request.headers.at("authorization"), "Bearer sk-probe") << c.name << " " << request.path;
      EXPECT_EQ(request.headers.at("x-team"), "t1") << c.name << " " << request.path;
    }
  }
}

// The prompt-mode request is the agent's own: the system message explains the
// text protocol and no "tools" member is sent.
TEST_F(ProbeRoute, TheRequestsItSends) {
  test::LiveTalvi talvi(TALVI_BINARY);
  test::FakeModel fake;
  fake.push({{"endpoint", {{"tools", "none"}, {"vision", "no"}}}});
  probe(talvi, fake);
  int native = 0, prompted = 0, pictures = 0;
  for (const auto& request : fake.requests()) {
    if (!request.path.ends_with("/chat/completions")) continue;
    Json body = Json::parse(request.body);
    if (body.contains("tools")) {
      ++native;
      EXPECT_EQ(body["tools"][0]["function"]["name"], "get_time");
    } else if (body["messages"][0]["role"] == "system") {
      ++prompted;
      EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("<tool_call>"), std::string::npos);
    } else if (body["messages"][0]["content"].is_array()) {
      ++pictures;
      EXPECT_TRUE(body["messages"][0]["content"][1]["image_url"]["url"].get<std::string>().starts_with(
          "data:image/png;base64,iVBORw0KGgo"));
    }
  }
  EXPECT_EQ(native, 1);
  EXPECT_EQ(prompted, 1);
  EXPECT_EQ(pictures, 1);
}

// A service that never answers the probe: the findings say so once the
// probe's limit has passed, the requests ran side by side (total ≈ the
// slowest, not the sum), and the test itself still passed.
TEST_F(ProbeRoute, AHangingServiceEndsWithinTheLimit) {
  test::LiveTalvi talvi(TALVI_BINARY, {{"TALVI_MODEL_PROBE_SECONDS", "2"}});
  test::FakeModel fake;
  fake.push({{"endpoint", {{"tools", "hang"}, {"vision", "hang"}}}});
  auto answer = talvi.post("/api/test_model", {{"profile", profile_json(fake)}, {"proxy", {{"mode", "none"}}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json probe = answer.json()["probe"];
  EXPECT_EQ(probe["tools"]["message"], "无法判断：服务在时限内没有回答");
  EXPECT_EQ(probe["vision"]["message"], "无法判断：服务在时限内没有回答");
  EXPECT_GE(probe["ms"].get<long long>(), 1900);
  EXPECT_LT(probe["ms"].get<long long>(), 3500) << "two hanging requests of 2 s each ran in parallel";
  for (int i = 0; i < 100 && fake.hanging() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.hanging(), 0) << "the hanging requests were closed";
}

// Closing the dialog closes the test's connection; the probe's requests end
// with it instead of running to the limit.
TEST_F(ProbeRoute, AClientThatGoesAwayCancelsTheProbe) {
  test::LiveTalvi talvi(TALVI_BINARY);
  test::FakeModel fake;
  fake.push({{"endpoint", {{"tools", "hang"}, {"vision", "hang"}}}});
  std::string body = dump_compact(Json{{"profile", profile_json(fake)}, {"proxy", {{"mode", "none"}}}});
  test::EventStream test(talvi.port(), talvi.request_bytes("POST", "/api/test_model", body));
  for (int i = 0; i < 200 && fake.hanging() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(fake.hanging(), 2);
  test.close();
  for (int i = 0; i < 100 && fake.hanging() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.hanging(), 0) << "the probe's requests were cancelled well before its 30 s limit";
  EXPECT_TRUE(talvi.alive());
}

}  // namespace
}  // namespace talvi
