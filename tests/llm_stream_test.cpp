// The model client against the fake service (and real proxies) on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "llm/client.h"
#include "support/fake_model.h"
#include "support/printers.h"
#include "support/proxies.h"
#include "support/recording_sink.h"

namespace talvi {
namespace {

using Clock = std::chrono::steady_clock;
using test::FakeModel;

Json data(Json delta) { return {{"data", {{"choices", Json::array({{{"delta", std::move(delta)}}})}}}}; }
Json sse(Json events) { return {{"sse", std::move(events)}}; }
Json event(const char* type, Json payload) { return {{"type", type}, {"data", std::move(payload)}}; }
Json user_messages() { return Json::array({{{"role", "user"}, {"content", "你好"}}}); }

Profile profile_for(const FakeModel& model, std::string suffix = "") {
  Profile profile = test::fake_profile(model);
  profile.base_url += suffix;
  return profile;
}

// Direct to loopback unless a test says otherwise.
Config direct_config() {
  Config config;
  config.proxy.mode = "none";
  return config;
}

struct StepRun {
  StepResult result;
  test::RecordingSink sink;
  double seconds = 0;
};

StepRun run_step(const Profile& profile, const Config& config, const std::atomic<bool>& stop) {
  StepRun run;
  auto start = Clock::now();
  run.result = stream_step(profile, config, build_chat_body(profile, config, user_messages()), run.sink, stop);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

StepRun run_step(const Profile& profile, const Config& config = direct_config()) {
  std::atomic<bool> stop{false};
  return run_step(profile, config, stop);
}

TEST(ModelStream, StreamsEventsAndToolCallsAndSendsTheRequest) {
  FakeModel model(Json::array({sse(Json::array(
      {data({{"reasoning_content", "想"}}), {{"delay_ms", 20}, {"data", data({{"content", "你"}})["data"]}},
       data({{"content", "好"}}),
       data({{"tool_calls", Json::array({{{"index", 1}, {"id", "c2"}, {"function", {{"name", "list_dir"}, {"arguments", "{}"}}}}})}}),
       data({{"tool_calls", Json::array({{{"index", 0}, {"id", "c1"}, {"function", {{"name", "read_"}}}}})}}),
       data({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"name", "file"}, {"arguments", "{\"path\":\"a\"}"}}}}})}}),
       {{"done", true}}}))}));
  ::setenv("TALVI_TEST_FAKE_KEY", "sk-env", 1);
  Profile profile = profile_for(model, "/");
  profile.api_key = "$TALVI_TEST_FAKE_KEY";
  StepRun run = run_step(profile);
  ::unsetenv("TALVI_TEST_FAKE_KEY");

  ASSERT_EQ(run.result.outcome, StepOutcome::kCompleted) << run.result.error;
  EXPECT_EQ(run.result.accumulator.content, "你好");
  EXPECT_EQ(run.sink.events, Json::array({event("reasoning", "想"), event("delta", "你"), event("delta", "好")}));
  EXPECT_EQ(run.result.accumulator.tool_calls,
            Json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}},
                         {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "list_dir"}, {"arguments", "{}"}}}}}));

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer sk-env");
  EXPECT_EQ(requests[0].headers["accept"], "text/event-stream");
  EXPECT_EQ(requests[0].headers["user-agent"], "Mozilla/5.0 Talvi/0.3.25");
  EXPECT_EQ(*parse_json(requests[0].body),
            Json({{"model", "fake-model"}, {"messages", user_messages()}, {"stream", true}}));
}

TEST(ModelStream, AddressesKeysAndHeaders) {
  FakeModel model(Json::array({sse(Json::array({{{"done", true}}})), sse(Json::array({{{"done", true}}}))}));
  Profile full = profile_for(model, "/chat/completions");
  full.api_key = "$TALVI_TEST_UNSET_VARIABLE";
  ::unsetenv("TALVI_TEST_UNSET_VARIABLE");
  EXPECT_EQ(run_step(full).result.outcome, StepOutcome::kCompleted);
  Profile custom = profile_for(model);
  custom.api_key = "sk-ignored";
  custom.headers = {{"Authorization", "Token mine"}, {"X-Extra", "1"}};
  EXPECT_EQ(run_step(custom).result.outcome, StepOutcome::kCompleted);

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_FALSE(requests[0].headers.contains("authorization")) << "an unset $NAME sends no key";
  EXPECT_EQ(requests[1].headers["authorization"], "Token mine");
  EXPECT_EQ(requests[1].headers["x-extra"], "1");
  EXPECT_EQ(model.connections(), 1) << "both requests rode one kept-alive connection";
}

TEST(ModelStream, DoneAloneAndPlainJsonAnswer) {
  Json message = {{"role", "assistant"},
                  {"content", "好的"},
                  {"reasoning_content", "嗯"},
                  {"tool_calls", Json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}}})}};
  FakeModel model(Json::array({sse(Json::array({{{"done", true}}})),
                               {{"json", {{"choices", Json::array({{{"message", message}}})}}}},
                               sse(Json::array({data({{"reasoning_content", "嗯"}}), data({{"content", "好的"}}),
                                                data({{"tool_calls", Json::array({{{"index", 0}, {"id", "c1"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}}})}})}))}));
  StepRun empty = run_step(profile_for(model));
  EXPECT_EQ(empty.result.outcome, StepOutcome::kCompleted);
  EXPECT_EQ(empty.result.accumulator.content, "");
  EXPECT_EQ(empty.result.accumulator.tool_calls, Json::array());

  StepRun plain = run_step(profile_for(model));
  StepRun streamed = run_step(profile_for(model));
  ASSERT_EQ(plain.result.outcome, StepOutcome::kCompleted) << plain.result.error;
  ASSERT_EQ(streamed.result.outcome, StepOutcome::kCompleted) << streamed.result.error;
  EXPECT_EQ(plain.sink.events, streamed.sink.events);
  EXPECT_EQ(plain.result.accumulator.content, streamed.result.accumulator.content);
  EXPECT_EQ(plain.result.accumulator.tool_calls, streamed.result.accumulator.tool_calls);
}

TEST(ModelStream, ServiceDelayIsCappedAtTenSeconds) {
  FakeModel model(Json::array({{{"status", 503}, {"headers", {{"retry-after", "30"}}}, {"body", "busy"}},
                               sse(Json::array({data({{"content", "ok"}}), {{"done", true}}}))}));
  ::testing::internal::CaptureStderr();
  StepRun run = run_step(profile_for(model));
  std::string notices = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.result.outcome, StepOutcome::kCompleted);
  EXPECT_EQ(run.result.accumulator.content, "ok");
  EXPECT_GE(run.seconds, 9.9);
  EXPECT_LT(run.seconds, 11.5);
  EXPECT_EQ(notices, "⚠ 模型请求失败，10 秒后第 1 次重试：HTTP 503：busy\n");
}

TEST(ModelStream, RetriesAfterOneThenThreeSecondsThenFails) {
  FakeModel model(Json::array({{{"status", 503}, {"body", "first"}},
                               {{"status", 502}, {"body", "second"}},
                               {{"status", 504}, {"body", "third"}}}));
  ::testing::internal::CaptureStderr();
  StepRun run = run_step(profile_for(model));
  std::string notices = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.result.outcome, StepOutcome::kFailed);
  EXPECT_EQ(run.result.error, "HTTP 504：third");
  ASSERT_TRUE(run.result.failure);
  EXPECT_EQ(run.result.failure->status, 504);
  EXPECT_GE(run.seconds, 3.9);
  EXPECT_LT(run.seconds, 5.5);
  EXPECT_EQ(notices, "⚠ 模型请求失败，1 秒后第 1 次重试：HTTP 503：first\n⚠ 模型请求失败，3 秒后第 2 次重试：HTTP 502：second\n");
  EXPECT_EQ(run.sink.events, Json::array({event("notice", "模型服务繁忙（HTTP 503），1 秒后重试（第 1 次）"),
                                          event("notice", "模型服务繁忙（HTTP 502），3 秒后重试（第 2 次）")}))
      << "the page and the terminal see the waits too";
  EXPECT_EQ(model.requests().size(), 3u);
}

TEST(ModelStream, FinalFailuresAreNotRetried) {
  FakeModel model(Json::array({{{"status", 401}, {"body", "{\"error\":\"bad key\"}"}},
                               {{"close_after_ms", 10}, {"sse", Json::array({data({{"content", "半"}})})}},
                               sse(Json::array({{{"data", {{"error", {{"message", "overloaded"}}}}}}}))}));
  StepRun unauthorized = run_step(profile_for(model));
  EXPECT_EQ(unauthorized.result.outcome, StepOutcome::kFailed);
  EXPECT_EQ(unauthorized.result.error, "HTTP 401：{\"error\":\"bad key\"}");
  EXPECT_LT(unauthorized.seconds, 0.9);

  StepRun broken = run_step(profile_for(model));
  EXPECT_EQ(broken.result.outcome, StepOutcome::kFailed);
  EXPECT_TRUE(broken.result.error.starts_with("读取响应失败：")) << broken.result.error;
  EXPECT_EQ(broken.result.accumulator.content, "半") << "streamed text stays with the caller";
  EXPECT_EQ(broken.sink.events, Json::array({event("delta", "半")}));

  StepRun in_stream = run_step(profile_for(model));
  EXPECT_EQ(in_stream.result.error, R"(模型返回错误：{"message":"overloaded"})");
  EXPECT_EQ(model.requests().size(), 3u);
}

TEST(ModelStream, TransportFailuresNameTheProblem) {
  Profile profile;
  profile.name = "无服务";
  profile.base_url = "http://127.0.0.1:1/v1";
  profile.model = "m";
  StepRun run = run_step(profile);
  EXPECT_EQ(run.result.outcome, StepOutcome::kFailed);
  EXPECT_TRUE(run.result.error.starts_with("网络错误：")) << run.result.error;
  EXPECT_TRUE(run.result.error.ends_with("（请检查接口地址或代理设置）")) << run.result.error;
  EXPECT_LT(run.seconds, 1.0) << "a refused connection is final";
}

TEST(ModelStream, StopEndsTheWaitWithinATenthOfASecond) {
  FakeModel model(Json::array({{{"stall_ms", 10000}}, {{"status", 503}}}));
  std::atomic<bool> stop{false};
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped_at = Clock::now();
    stop = true;
  });
  StepRun run = run_step(profile_for(model), direct_config(), stop);
  auto ended = Clock::now();
  stopper.join();
  EXPECT_EQ(run.result.outcome, StepOutcome::kStopped);
  double late_ms = std::chrono::duration<double, std::milli>(ended - stopped_at).count();
  EXPECT_LT(late_ms, 150);

  // A stop during the wait before a retry ends the step too.
  std::atomic<bool> later{false};
  std::thread second_stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    later = true;
  });
  ::testing::internal::CaptureStderr();
  StepRun waiting = run_step(profile_for(model), direct_config(), later);
  ::testing::internal::GetCapturedStderr();
  second_stopper.join();
  EXPECT_EQ(waiting.result.outcome, StepOutcome::kStopped);
  EXPECT_LT(waiting.seconds, 0.7);
}

TEST(ModelStream, ModelsAndOneShotCompletion) {
  FakeModel model(Json::array({sse(Json::array({data({{"content", "O"}}), data({{"content", "K"}}), {{"done", true}}}))}));
  EXPECT_EQ(list_models(profile_for(model), direct_config()), (std::vector<std::string>{"fake-model", "fake-model-2"}));
  model.push({{"models", {{"object", "list"}, {"data", "oops"}}}});
  EXPECT_EQ(list_models(profile_for(model), direct_config()).error(), "解析模型列表失败：缺少 data 数组");

  Json messages = Json::array({{{"role", "user"}, {"content", "Reply with OK only."}}});
  EXPECT_EQ(complete_once(profile_for(model), direct_config(), messages, 30), "OK");
  auto last = model.requests().back();
  EXPECT_EQ(*parse_json(last.body), Json({{"model", "fake-model"}, {"messages", messages}, {"stream", true}}));
  model.push({{"status", 500}, {"body", "down"}});
  EXPECT_EQ(complete_once(profile_for(model), direct_config(), messages, 30).error(), "HTTP 500：down");
}

// --- through real proxies -----------------------------------------------------

Config proxied(std::string mode, std::string url) {
  Config config;
  config.proxy.mode = std::move(mode);
  config.proxy.url = std::move(url);
  config.proxy.no_proxy = "";  // the fake service is on loopback, which is normally direct
  return config;
}

Json ok_answer() { return sse(Json::array({data({{"content", "ok"}}), {{"done", true}}})); }

TEST(ModelThroughProxy, HttpProxyCarriesTheRequest) {
  test::TinyProxy proxy;
  FakeModel model(Json::array({ok_answer(), ok_answer()}));
  // Without a scheme the address is an HTTP proxy.
  std::string address = proxy.url().substr(std::string("http://").size());
  StepRun run = run_step(profile_for(model), proxied("custom", address));
  ASSERT_EQ(run.result.outcome, StepOutcome::kCompleted) << run.result.error;
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].headers["via"].find(test::TinyProxy::kViaName), std::string::npos);
  EXPECT_EQ(proxy.requests().size(), 1u);

  // A no_proxy entry for the service's host goes direct.
  Config bypass = proxied("custom", proxy.url());
  bypass.proxy.no_proxy = ".0.0.1,127.0.0.1";
  ASSERT_EQ(run_step(profile_for(model), bypass).result.outcome, StepOutcome::kCompleted);
  EXPECT_FALSE(model.requests().back().headers.contains("via"));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(ModelThroughProxy, Socks5hProxyCarriesTheRequest) {
  test::MicroSocks proxy;
  FakeModel model(Json::array({ok_answer()}));
  std::string url = "socks5h://" + proxy.url().substr(std::string("socks5://").size());
  StepRun run = run_step(profile_for(model), proxied("custom", url));
  ASSERT_EQ(run.result.outcome, StepOutcome::kCompleted) << run.result.error;
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(model.port())});

  proxy.stop();
  StepRun failed = run_step(profile_for(model), proxied("custom", url));
  EXPECT_EQ(failed.result.outcome, StepOutcome::kFailed);
  EXPECT_TRUE(failed.result.error.starts_with("网络错误：")) << failed.result.error;
  EXPECT_EQ(model.requests().size(), 1u) << "with the proxy gone nothing reaches the service";
}

TEST(ModelThroughProxy, SystemModeFollowsHttpsProxy) {
  test::TinyProxy proxy;
  FakeModel model(Json::array({ok_answer()}));
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "https_proxy"})
    ::unsetenv(name);
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  StepRun run = run_step(profile_for(model), proxied("system", ""));
  ::unsetenv("HTTPS_PROXY");
  ASSERT_EQ(run.result.outcome, StepOutcome::kCompleted) << run.result.error;
  EXPECT_NE(model.requests()[0].headers["via"].find(test::TinyProxy::kViaName), std::string::npos);
}

}  // namespace
}  // namespace talvi
