// The conversation routes against the running binary: /api/chat streams a
// run of the fake model service, /api/approve answers its approvals, /api/stop
// and a closed connection end it, /api/queue feeds it.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "store/attachments.h"
#include "base/files.h"
#include "base/hash.h"
#include "store/config.h"
#include "agent/paths.h"
#include "server/http_server.h"
#include "support/fake_model.h"
#include "support/live_talvi.h"
#include "support/printers.h"
#include "support/proxies.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

using test::EventStream;
using test::FakeModel;
using test::LiveTalvi;
using namespace std::chrono_literals;

Json chunk(Json delta) { return {{"data", {{"choices", Json::array({{{"delta", std::move(delta)}}})}}}}; }
// A text delta written `ms` milliseconds after the event before it.
Json later(int ms, const std::string& text) {
  Json event = chunk({{"content", text}});
  event["delay_ms"] = ms;
  return event;
}
Json done() { return {{"done", true}}; }
Json text_answer(const std::string& text) { return {{"sse", Json::array({chunk({{"content", text}}), done()})}}; }
Json shell_call(const std::string& id, const std::string& command) {
  Json arguments = {{"command", command}};
  return chunk({{"tool_calls", Json::array({{{"index", 0},
                                              {"id", id},
                                              {"function", {{"name", "run_shell"}, {"arguments", dump_compact(arguments)}}}}})}});
}
Json shell_answer(const std::string& text, const std::string& id, const std::string& command) {
  return {{"sse", Json::array({chunk({{"content", text}}), shell_call(id, command), done()})}};
}
Json event(const char* type, Json data) { return {{"type", type}, {"data", std::move(data)}}; }

// A shell result without the time the command took.
std::string without_elapsed(const std::string& result) {
  static const std::regex kElapsed(R"(用时 \d+\.\ds)");
  return std::regex_replace(result, kElapsed, "用时 …s");
}

// The parts of events that differ from run to run, made fixed: approval ids,
// tool durations and the elapsed time in a shell result.
std::vector<Json> normalised(std::vector<Json> events) {
  for (Json& e : events) {
    if (e["type"] == "approval") e["data"]["id"] = "…";
    if (e["type"] == "tool_end") {
      e["data"]["ms"] = 0;
      e["data"]["result"] = without_elapsed(e["data"]["result"]);
    }
  }
  return events;
}

class ChatApi : public ::testing::Test {
 protected:
  void SetUp() override {
    workdir_ = test::make_temp_dir("talvi-chat");
    Profile profile = test::fake_profile(model_);
    profile.api_key = "key";
    Config config;
    config.active = "fake";
    config.profiles = {profile};
    config.proxy.mode = "none";
    config.agent.workdir = workdir_.string();
    config.agent.confirm_mode = "always";
    ASSERT_TRUE(save_config_to(home_.path() / "config.json", config));
    talvi_ = std::make_unique<LiveTalvi>(TALVI_BINARY);
  }
  void TearDown() override { std::filesystem::remove_all(workdir_); }

  // Starts a chat and reads the stream's head.
  std::unique_ptr<EventStream> chat(const Json& body) {
    auto stream = std::make_unique<EventStream>(talvi_->port(), talvi_->request_bytes("POST", "/api/chat", dump_compact(body)));
    EXPECT_EQ(stream->read_head(), 200) << stream->head() << stream->rest_of_body();
    EXPECT_EQ(stream->head(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
              "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n");
    return stream;
  }
  // The session id from the stream's first event.
  static std::string session_of(EventStream& stream) {
    auto first = stream.next();
    EXPECT_TRUE(first && (*first)["type"] == "session") << (first ? dump_compact(*first) : "nothing");
    return first ? (*first)["data"]["id"].get<std::string>() : "";
  }
  Json stored(const std::string& id) {
    auto text = read_file(home_.path() / "sessions" / (id + ".json"));
    EXPECT_TRUE(text) << id;
    auto parsed = text ? parse_json(*text) : Result<Json>(fail("missing"));
    return parsed ? *parsed : Json();
  }
  // Whether a run of the conversation is registered. A queued message too
  // long to take is refused after the look-up, so the run is left alone.
  bool running(const std::string& id) {
    static const std::string kTooLong(100001, 'x');
    return talvi_->post("/api/queue", {{"session_id", id}, {"text", kTooLong}}).status == 400;
  }
  bool wait_until_idle(const std::string& id, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (running(id)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  test::TempHome home_;
  FakeModel model_;
  std::filesystem::path workdir_;
  std::unique_ptr<LiveTalvi> talvi_;
};

TEST_F(ChatApi, StreamsARunWithAnApprovedToolCallAndSavesIt) {
  model_.push(shell_answer("先看看", "c1", "echo hi"));
  model_.push(text_answer("完成"));
  auto stream = chat({{"text", "列一下"}, {"workdir", nullptr}});
  auto first = stream->until("approval");
  ASSERT_FALSE(first.empty());
  std::string id = first[0]["data"]["id"];
  std::string approval = first.back()["data"]["id"];
  EXPECT_TRUE(std::regex_match(approval, std::regex("[0-9a-f]{12}"))) << approval;
  EXPECT_EQ(normalised(first),
            (std::vector<Json>{
                event("session", {{"id", id},
                                  {"title", "列一下"},
                                  {"workdir", nullptr},
                                  {"profile_id", nullptr},
                                  {"proxy_choice", nullptr},
                                  {"computer_confirm", true}}),
                event("delta", "先看看"),
                event("tool_start", {{"id", "c1"}, {"name", "run_shell"}, {"args", R"({"command":"echo hi"})"}}),
                event("approval", {{"id", "…"},
                                   {"kind", "shell"},
                                   {"title", "执行命令"},
                                   {"detail", "echo hi\n\n（目录：" + workdir_.string() + "）"}}),
            }));

  // While the run waits, its conversation takes no second run.
  auto second = talvi_->post("/api/chat", {{"session_id", id}, {"text", "再来"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"该会话正在运行中"})");
  EXPECT_EQ(talvi_->post("/api/approve", {{"id", "000000000000"}, {"ok", true}}).body, R"({"ok":false})");
  EXPECT_EQ(talvi_->post("/api/approve", {{"id", approval}, {"ok", true}, {"always", true}}).body, R"({"ok":true})");
  EXPECT_EQ(talvi_->post("/api/approve", {{"id", approval}, {"ok", true}}).body, R"({"ok":false})") << "answered once";

  const std::string result = "hi\n[退出码 0，用时 …s]";
  EXPECT_EQ(normalised(stream->rest()),
            (std::vector<Json>{event("tool_output", {{"id", "c1"}, {"text", "hi\n"}}),
                               event("tool_end", {{"id", "c1"}, {"result", result}, {"ms", 0}, {"status", "ok"}}),
                               event("delta", "完成"), event("done", nullptr)}));
  EXPECT_TRUE(stream->ended());

  Json session = stored(id);
  EXPECT_EQ(session["auto_allow"], Json::array({"shell"})) << "the answer's \"always\" reached the run";
  Json messages = session["messages"];
  ASSERT_EQ(messages.size(), 4u) << dump_pretty(messages);
  messages[2]["content"] = without_elapsed(messages[2]["content"]);
  EXPECT_EQ(messages,
            Json::parse(R"([{"role":"user","content":"列一下"},
                            {"role":"assistant","content":"先看看","tool_calls":[{"id":"c1","type":"function",
                             "function":{"name":"run_shell","arguments":"{\"command\":\"echo hi\"}"}}]},
                            {"role":"tool","tool_call_id":"c1","content":"hi\n[退出码 0，用时 …s]","status":"ok"},
                            {"role":"assistant","content":"完成"}])"));
  EXPECT_EQ(model_.requests().size(), 2u);

  // The ended run left the registry: the conversation goes on.
  model_.push(text_answer("又一次"));
  auto again = chat({{"session_id", id}, {"text", "再来"}});
  auto events = again->rest();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["data"]["id"], id);
  EXPECT_EQ(events[1], event("delta", "又一次"));
  EXPECT_EQ(events[2], event("done", nullptr));
  EXPECT_EQ(stored(id)["messages"].size(), 6u);
}

TEST_F(ChatApi, QueuedMessagesAreHandedOverBetweenStepsAndAtTheEnd) {
  EXPECT_EQ(talvi_->post("/api/queue", {{"session_id", "0123456789abcdef"}, {"text", "早了"}}).body,
            R"({"error":"该会话没有在运行"})");

  model_.push(shell_answer("", "c1", "true"));
  model_.push(text_answer("二"));
  model_.push(text_answer("三"));
  auto stream = chat({{"text", "开始"}});
  auto first = stream->until("approval");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.back()["type"], "approval");
  std::string id = first[0]["data"]["id"];
  std::string approval = first.back()["data"]["id"];

  struct Refused {
    const char* path;
    Json body;
    int status;
    std::string answer;
  };
  for (const auto& c : std::vector<Refused>{
           {"/api/queue", {{"text", "x"}}, 400, R"({"error":"缺少会话 ID"})"},
           {"/api/queue", {{"session_id", 7}, {"text", "x"}}, 400, R"({"error":"缺少会话 ID"})"},
           {"/api/queue", {{"session_id", id}, {"text", ""}}, 400, R"({"error":"消息为空"})"},
           {"/api/queue", {{"session_id", id}}, 400, R"({"error":"消息为空"})"},
           {"/api/queue/now", {{"id", "x"}}, 400, R"({"error":"缺少会话 ID"})"},
           {"/api/queue/now", {{"session_id", id}}, 400, R"({"error":"缺少消息 ID"})"},
           {"/api/queue/now", {{"session_id", id}, {"id", "nope"}}, 404, R"({"error":"消息已发出"})"},
           {"/api/queue/cancel", {{"session_id", id}, {"id", 1}}, 400, R"({"error":"缺少消息 ID"})"},
           {"/api/queue/cancel", {{"session_id", "other"}, {"id", "nope"}}, 404, R"({"error":"消息已发出"})"},
       }) {
    auto answer = talvi_->post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << dump_compact(c.body);
    EXPECT_EQ(answer.body, c.answer) << c.path << " " << dump_compact(c.body);
  }

  std::vector<std::string> ids;
  for (int n = 1; n <= 20; ++n) {
    Json answer = talvi_->post("/api/queue", {{"session_id", id}, {"text", "m" + std::to_string(n)}}).json();
    ASSERT_TRUE(answer.contains("id")) << answer;
    ids.push_back(answer["id"]);
    EXPECT_TRUE(std::regex_match(ids.back(), std::regex("[0-9a-f]{8}")));
  }
  auto full = talvi_->post("/api/queue", {{"session_id", id}, {"text", "m21"}});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, R"({"error":"排队的消息太多了（最多 20 条），请等模型处理完一些"})");
  std::string huge;
  for (int n = 0; n < 100001; ++n) huge += "字";
  EXPECT_EQ(talvi_->post("/api/queue", {{"session_id", id}, {"text", huge}}).body,
            R"({"error":"消息太长（超过 10 万字）"})");

  EXPECT_EQ(talvi_->post("/api/queue/cancel", {{"session_id", id}, {"id", ids[1]}}).body, R"({"ok":true,"text":"m2"})");
  EXPECT_EQ(talvi_->post("/api/queue/cancel", {{"session_id", id}, {"id", ids[1]}}).status, 404);
  EXPECT_EQ(talvi_->post("/api/queue/now", {{"session_id", id}, {"id", ids[2]}}).body, R"({"ok":true})");
  Json urgent = talvi_->post("/api/queue", {{"session_id", id}, {"text", "急"}, {"now", true}}).json();
  ASSERT_TRUE(urgent.contains("id")) << urgent;

  EXPECT_EQ(talvi_->post("/api/approve", {{"id", approval}, {"ok", false}, {"reason", " 不要 "}}).body, R"({"ok":true})");
  const std::string refusal = "用户拒绝了此操作，理由：不要。请根据用户意见调整方案，不要原样重复同一个请求。";
  auto middle = stream->until("user_inject");
  ASSERT_EQ(normalised(middle),
            (std::vector<Json>{event("tool_end", {{"id", "c1"}, {"result", refusal}, {"ms", 0}, {"status", "rejected"}}),
                               event("user_inject", {{"ids", Json::array({ids[2], urgent["id"]})}, {"text", "m3\n\n急"}})}));
  // Handed to the model: no longer waiting.
  EXPECT_EQ(talvi_->post("/api/queue/cancel", {{"session_id", id}, {"id", ids[2]}}).body, R"({"error":"消息已发出"})");
  EXPECT_EQ(talvi_->post("/api/queue/now", {{"session_id", id}, {"id", urgent["id"]}}).body, R"({"error":"消息已发出"})");

  Json rest_ids = Json::array();
  std::string rest_text;
  for (size_t n = 0; n < ids.size(); ++n) {
    if (n == 1 || n == 2) continue;
    rest_ids.push_back(ids[n]);
    rest_text += (rest_text.empty() ? "m" : "\n\nm") + std::to_string(n + 1);
  }
  EXPECT_EQ(stream->rest(), (std::vector<Json>{event("delta", "二"),
                                               event("user_inject", {{"ids", rest_ids}, {"text", rest_text}}),
                                               event("delta", "三"), event("done", nullptr)}));
  auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(requests[1].body)["messages"].back(), Json({{"role", "user"}, {"content", "m3\n\n急"}}));
  EXPECT_EQ(Json::parse(requests[2].body)["messages"].back(), Json({{"role", "user"}, {"content", rest_text}}));
  EXPECT_EQ(talvi_->post("/api/queue", {{"session_id", id}, {"text", "晚了"}}).body, R"({"error":"该会话没有在运行"})");
}

TEST_F(ChatApi, StopEndsTheRunWithItsPartialText) {
  model_.push({{"sse", Json::array({chunk({{"content", "一半"}}), later(20000, "不该到")})}});
  auto stream = chat({{"text", "写长文"}});
  std::string id = session_of(*stream);
  ASSERT_EQ(stream->next(), event("delta", "一半"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(talvi_->post("/api/stop", {{"session_id", id}}).body, R"({"ok":true})");
  EXPECT_EQ(stream->rest(), (std::vector<Json>{event("stopped", nullptr), event("done", nullptr)}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  Json messages = stored(id)["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[1], Json({{"role", "assistant"}, {"content", "一半\n\n（已停止）"}}));
  EXPECT_EQ(talvi_->post("/api/stop", {{"session_id", id}}).body, R"({"ok":false})");
  EXPECT_EQ(talvi_->post("/api/stop", {{"session_id", 5}}).body, R"({"ok":false})");
}

// Closing the page ends its run: a write to the stream fails, or the wait for
// an approval sees the connection end.
TEST_F(ChatApi, ClosingTheStreamStopsTheRun) {
  Json slow_deltas = Json::array({chunk({{"content", "一"}})});
  for (int n = 0; n < 100; ++n) slow_deltas.push_back(later(50, "二"));
  slow_deltas.push_back(done());
  model_.push({{"sse", slow_deltas}});
  auto streaming = chat({{"text", "慢慢写"}});
  std::string writing = session_of(*streaming);
  ASSERT_EQ(streaming->next(), event("delta", "一"));
  streaming->close();
  ASSERT_TRUE(wait_until_idle(writing, 3s));
  Json written = stored(writing)["messages"];
  ASSERT_EQ(written.size(), 2u) << written;
  std::string last = written[1]["content"];
  EXPECT_TRUE(last.starts_with("一二") && last.ends_with("\n\n（已停止）")) << last;

  model_.push(shell_answer("", "c1", "echo never"));
  auto waiting = chat({{"text", "等确认"}});
  std::string asking = session_of(*waiting);
  auto asked_events = waiting->until("approval");
  ASSERT_FALSE(asked_events.empty());
  ASSERT_EQ(asked_events.back()["type"], "approval");
  waiting->close();
  ASSERT_TRUE(wait_until_idle(asking, 3s));
  Json asked = stored(asking)["messages"];
  ASSERT_EQ(asked.size(), 3u) << asked;
  EXPECT_EQ(asked[2],
            Json({{"role", "tool"},
                  {"tool_call_id", "c1"},
                  {"content", "用户拒绝了此操作，理由：等待确认超时或已停止。请根据用户意见调整方案，不要原样重复同一个请求。"},
                  {"status", "rejected"}}));
  EXPECT_EQ(model_.requests().size(), 2u) << "neither run asked the model again";
}

// Every check before the stream starts, in order; none leaves a file behind
// or harms the server.
TEST_F(ChatApi, RefusesBadRequestsBeforeTheStream) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::string png64 = base64_encode(png);
  Json five = Json::array();
  for (int n = 0; n < 5; ++n) five.push_back({{"mime", "image/png"}, {"data", png64}});
  std::string big = png + std::string(6 * 1024 * 1024, 'x');
  auto missing_dir = resolve_workdir(std::string("/nonexistent/talvi"), "");
  ASSERT_FALSE(missing_dir);

  struct Refused {
    std::string name;
    Json body;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Refused>{
           {"five_images", {{"text", "x"}, {"images", five}}, 400, "一次最多附加 4 张图片"},
           {"not_base64", {{"text", "x"}, {"images", Json::array({{{"data", "%%%"}}})}}, 400, "图片数据无效"},
           {"too_big", {{"text", "x"}, {"images", Json::array({{{"data", base64_encode(big)}}})}}, 400, "图片太大（超过 5MB）"},
           {"not_an_image", {{"text", "x"}, {"images", Json::array({{{"data", base64_encode("plain text")}}})}}, 400,
            "只支持 PNG、JPEG、GIF、WebP 图片"},
           {"bad_image_after_good", {{"text", "x"}, {"images", Json::array({{{"data", png64}}, {{"data", "%%%"}}})}}, 400, "图片数据无效"},
           {"empty", {{"text", ""}}, 400, "内容为空"},
           {"no_text", Json::object(), 400, "内容为空"},
           {"session_id_number", {{"session_id", 42}, {"text", "x"}}, 400, "无效会话 ID"},
           {"session_id_path", {{"session_id", "../../x"}, {"text", "x"}}, 404, "会话不存在"},
           {"session_missing", {{"session_id", "0123456789abcdef"}, {"text", "x"}}, 404, "会话不存在"},
           {"workdir_number", {{"workdir", 42}, {"text", "x"}}, 400, "工作目录必须是路径或 null"},
           {"workdir_missing", {{"workdir", "/nonexistent/talvi"}, {"text", "x"}}, 400, missing_dir.error()},
           {"profile_id_number", {{"profile_id", 7}, {"text", "x"}}, 400, "无效模型配置 ID"},
           {"profile_gone", {{"profile_id", "gone"}, {"text", "x"}}, 400,
            "此对话的模型已移除或需要重新测试。请在设置中测试并保存，或为对话选择其他模型。"},
           {"proxy_choice", {{"proxy_choice", "bogus"}, {"text", "x"}}, 400, "无效代理选项"},
       }) {
    auto answer = talvi_->post("/api/chat", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.json(), Json({{"error", c.error}})) << c.name << ": " << answer.body;
  }
  EXPECT_TRUE(std::filesystem::is_empty(home_.path() / "sessions")) << "no conversation was created";
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "attachments")) << "no image was stored";
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_TRUE(talvi_->alive());

  // An attachments folder that cannot be made.
  test::write_text(home_.path() / "attachments", "a file in the way");
  auto made = make_private_dir(home_.path() / "attachments");
  ASSERT_FALSE(made);
  auto answer = talvi_->post("/api/chat", {{"text", "x"}, {"images", Json::array({{{"data", png64}}})}});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json(), Json({{"error", "无法创建附件目录：" + made.error()}}));
  EXPECT_EQ(talvi_->get("/manifest.webmanifest").status, 200);
}

// A conversation's proxy choice governs everything its run reaches, both
// ways: the model requests and the shell commands the model starts.
// A default folder that vanished after it was saved: the run works in the
// home directory and says so before anything else.
TEST_F(ChatApi, AVanishedDefaultFolderIsNamedInANotice) {
  std::filesystem::remove_all(workdir_);
  model_.push(text_answer("好"));
  auto stream = chat({{"text", "在哪"}});
  session_of(*stream);
  auto home = resolve_workdir(std::nullopt, "");
  ASSERT_TRUE(home);
  EXPECT_EQ(stream->rest(),
            (std::vector<Json>{event("notice", "工作目录 " + workdir_.string() + " 不存在，已改用 " + home->string()),
                               event("delta", "好"), event("done", nullptr)}));
}

TEST_F(ChatApi, TheConversationsProxyChoiceGovernsItsWholeRun) {
  test::TinyProxy tinyproxy;
  Config config = load_config_from(home_.path() / "config.json");
  config.agent.confirm_mode = "never";
  config.proxy.no_proxy = "";  // the fake model is on loopback too

  // Everything else goes through a proxy that is not there; this
  // conversation goes direct.
  config.proxy.mode = "custom";
  config.proxy.url = "http://127.0.0.1:1";
  ASSERT_TRUE(save_config_to(home_.path() / "config.json", config));
  model_.push(text_answer("直连到了"));
  auto direct = chat({{"text", "你好"}, {"proxy_choice", "none"}});
  auto events = direct->rest();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), event("done", nullptr)) << dump_compact(events);
  EXPECT_TRUE(tinyproxy.requests().empty());

  // Everything else goes direct; this conversation takes the proxy.
  config.proxy.mode = "none";
  config.proxy.url = tinyproxy.url();
  config.proxy.apply_to_shell = true;
  ASSERT_TRUE(save_config_to(home_.path() / "config.json", config));
  model_.push(shell_answer("看看代理", "c1", "printenv http_proxy"));
  model_.push(text_answer("好"));
  auto proxied = chat({{"text", "走代理"}, {"proxy_choice", "custom"}});
  events = proxied->rest();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), event("done", nullptr)) << dump_compact(events);
  std::string shell_result;
  for (const Json& e : events)
    if (e["type"] == "tool_end") shell_result = e["data"]["result"].get<std::string>();
  EXPECT_NE(shell_result.find(tinyproxy.url()), std::string::npos) << shell_result;
  int carried = 0;
  for (const std::string& line : tinyproxy.requests())
    if (line.find("/v1/chat/completions") != std::string::npos) ++carried;
  EXPECT_EQ(carried, 2) << "both model requests of the run went through the proxy";
}

TEST_F(ChatApi, StoresImagesAndNamesANewConversationAfterThem) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::string name = blake3_hex(png).substr(0, 32) + ".png";
  model_.push(text_answer("看到了"));
  auto stream = chat({{"text", ""}, {"images", Json::array({{{"mime", "image/png"}, {"data", base64_encode(png)}}})},
                      {"proxy_choice", "none"}, {"computer_confirm", false}});
  auto events = stream->rest();
  ASSERT_EQ(events.size(), 3u);
  std::string id = events[0]["data"]["id"];
  EXPECT_EQ(events[0], event("session", {{"id", id},
                                         {"title", "图片"},
                                         {"workdir", nullptr},
                                         {"profile_id", nullptr},
                                         {"proxy_choice", "none"},
                                         {"computer_confirm", false}}));
  EXPECT_EQ(events[2], event("done", nullptr));
  EXPECT_EQ(read_file(home_.path() / "attachments" / name), png);
  EXPECT_EQ(stored(id)["messages"][0],
            Json({{"role", "user"},
                  {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", "attachment:" + name}}}}})}}));
}

// Other requests are served while a run streams on its own connection.
TEST_F(ChatApi, ServesOtherRequestsWhileAChatStreams) {
  Json deltas = Json::array();
  for (int n = 0; n < 160; ++n) deltas.push_back(later(25, std::to_string(n % 10)));
  deltas.push_back(done());
  model_.push({{"sse", deltas}});
  auto stream = chat({{"text", "数数"}});
  std::string id = session_of(*stream);

  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < 8; ++client) {
    clients.emplace_back([&, client] {
      for (int n = 0; n < 25; ++n) {
        test::HttpAnswer answer;
        std::string expected;
        switch ((client + n) % 3) {
          case 0:
            answer = talvi_->get("/manifest.webmanifest");
            expected = std::string(web_manifest());
            break;
          case 1:
            answer = talvi_->post("/api/stop", {{"session_id", "0123456789abcdef"}});
            expected = R"({"ok":false})";
            break;
          default:
            answer = talvi_->post("/api/approve", {{"id", "nothing"}, {"ok", true}});
            expected = R"({"ok":false})";
        }
        if (answer.status == 200 && answer.body == expected) ++good;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), 200);
  EXPECT_TRUE(running(id)) << "the 200 requests ended before the stream did";

  std::string text;
  auto events = stream->rest();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), event("done", nullptr));
  for (size_t n = 0; n + 1 < events.size(); ++n) text += events[n]["data"].get<std::string>();
  std::string expected;
  for (int n = 0; n < 160; ++n) expected += std::to_string(n % 10);
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace talvi
