// One user turn end to end: run_turn against the fake model service, with a
// small tool family registered by the test.
#include <gtest/gtest.h>

#include <thread>

#include "agent/approval.h"
#include "agent/loop.h"
#include "base/utf8.h"
#include "support/fake_model.h"
#include "support/printers.h"
#include "support/recording_sink.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

using test::FakeModel;

Json chunk(Json delta) { return {{"data", {{"choices", Json::array({{{"delta", std::move(delta)}}})}}}}; }
Json done() { return {{"done", true}}; }
Json text_answer(const std::string& text) { return {{"sse", Json::array({chunk({{"content", text}}), done()})}}; }
Json native_call(const std::string& id, const std::string& name, const std::string& arguments, int index = 0) {
  return chunk({{"tool_calls", Json::array({{{"index", index}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}}})}});
}
Json calls_answer(Json calls) {
  calls.push_back(done());
  return {{"sse", std::move(calls)}};
}
Json event(const char* type, Json data) { return {{"type", type}, {"data", std::move(data)}}; }

Json definition(const std::string& name) {
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", "test tool " + name}, {"parameters", {{"type", "object"}}}}}};
}

// Tools of the test: echo returns its "text"; fail always fails; stop_now
// presses stop while it runs; picture hands the model an image.
class TestTools {
 public:
  TestTools() {
    registry.add(ToolFamily{
        [](const RunContext&, std::vector<ToolDefinition>& out) {
          for (const char* name : {"echo", "fail", "stop_now", "picture", "ask"}) out.push_back(definition(name));
        },
        [](std::string_view name) {
          return name == "echo" || name == "fail" || name == "stop_now" || name == "picture" || name == "ask";
        },
        [this](RunContext& context, const std::string& name, const Json& arguments) {
          seen.push_back({{"name", name}, {"arguments", arguments}, {"call_id", context.call_id}});
          if (name == "fail") return ToolOutcome::failed("坏了");
          if (name == "stop_now") {
            stop_flag->store(true);
            return ToolOutcome::ok("停下前做完了");
          }
          if (name == "ask") {
            auto allowed = ask_approval(context, "shell", "执行命令", "rm -rf build", false);
            return allowed ? ToolOutcome::ok("做了") : ToolOutcome::rejected(allowed.error());
          }
          if (name == "picture") {
            context.images.push_back({"image/png", "iVBORw0KGgo="});
            return ToolOutcome::ok("截好了");
          }
          return ToolOutcome::ok("echo:" + arguments.value("text", ""));
        },
        // After the run: notes whether the model takes images, and says so
        // when asked to.
        [this](RunContext& context) {
          finished.push_back(context.vision);
          if (finish_notice) context.sink->emit("notice", "收尾");
        }});
  }
  ToolRegistry registry;
  std::vector<bool> finished;
  bool finish_notice = false;
  Json seen = Json::array();
  std::atomic<bool>* stop_flag = nullptr;
};

struct Turn {
  Status status;
  Json session;
  test::RecordingSink sink;
  std::vector<bool> inject_calls;
};

class AgentTurn : public ::testing::Test {
 protected:
  AgentTurn() {
    config_.proxy.mode = "none";
    Profile profile = test::fake_profile(model_);
    profile.tool_mode = "auto";
    config_.profiles = {profile};
    config_.active = "fake";
    tools_.stop_flag = &stop_;
  }

  Turn run(const std::string& text, std::function<std::vector<InjectedMessage>(bool)> inject = nullptr,
           Json session = Json(), ApprovalCallback approve = nullptr) {
    Turn turn;
    turn.session = session.is_null() ? new_session(text) : std::move(session);
    TurnHooks hooks;
    hooks.sink = &turn.sink;
    hooks.stop = &stop_;
    hooks.approve = approve ? approve : [](const std::string&, const std::string&, const std::string&) {
      return ApprovalDecision{};
    };
    hooks.inject = [&](bool at_end) {
      turn.inject_calls.push_back(at_end);
      return inject ? inject(at_end) : std::vector<InjectedMessage>{};
    };
    turn.status = run_turn(turn.session, config_, home_.path(), {text, {}}, hooks, tools_.registry);
    return turn;
  }

  // The request bodies the service received, parsed.
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& request : model_.requests()) out.push_back(*parse_json(request.body));
    return out;
  }

  test::TempHome home_;
  FakeModel model_;
  Config config_;
  TestTools tools_;
  std::atomic<bool> stop_{false};
};

TEST_F(AgentTurn, NativeToolCallsRunAndTheirResultsGoBack) {
  model_.push(calls_answer(Json::array({chunk({{"content", "先看看"}}), native_call("c1", "echo", R"({"text":"一"})"),
                                        native_call("c2", "fail", "{}", 1)})));
  model_.push(text_answer("完成"));
  Turn turn = run("帮我做事");
  ASSERT_TRUE(turn.status) << turn.status.error();

  Json events = turn.sink.events;
  for (auto& e : events)
    if (e["type"] == "tool_end") e["data"]["ms"] = 0;
  EXPECT_EQ(events, Json::array({event("delta", "先看看"),
                                 event("tool_start", {{"id", "c1"}, {"name", "echo"}, {"args", R"({"text":"一"})"}}),
                                 event("tool_end", {{"id", "c1"}, {"result", "echo:一"}, {"ms", 0}, {"status", "ok"}}),
                                 event("tool_start", {{"id", "c2"}, {"name", "fail"}, {"args", "{}"}}),
                                 event("tool_end", {{"id", "c2"}, {"result", "坏了"}, {"ms", 0}, {"status", "failed"}}),
                                 event("delta", "完成")}));
  Json messages = turn.session["messages"];
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1]["tool_calls"].size(), 2u);
  EXPECT_EQ(messages[2], Json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "echo:一"}, {"status", "ok"}}));
  EXPECT_EQ(messages[4], Json({{"role", "assistant"}, {"content", "完成"}}));
  EXPECT_EQ(tools_.seen[0]["call_id"], "c1");

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["tools"].size(), 5u);
  EXPECT_EQ(sent[0]["messages"][0]["role"], "system");
  EXPECT_EQ(sent[1]["messages"].back(), Json({{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "坏了"}}))
      << "the stored status stays out of the request";
  EXPECT_EQ(turn.inject_calls, (std::vector<bool>{false, true}));
}

TEST_F(AgentTurn, FamiliesFinishOnceAfterTheRunKnowingWhetherTheModelTakesImages) {
  tools_.finish_notice = true;
  for (bool vision : {false, true}) {
    config_.profiles[0].vision = vision;
    tools_.finished.clear();
    model_.push(calls_answer(Json::array({native_call("c1", "echo", R"({"text":"一"})")})));
    model_.push(text_answer("好"));
    Turn turn = run("你好");
    ASSERT_TRUE(turn.status) << turn.status.error();
    EXPECT_EQ(tools_.finished, std::vector<bool>{vision});
    EXPECT_EQ(turn.sink.events.back(), event("notice", "收尾"));
  }
}

TEST_F(AgentTurn, RefusedNativeToolsSwitchToThePromptProtocol) {
  model_.push({{"status", 400}, {"body", R"({"error":{"message":"tools not supported by this model"}})"}});
  model_.push(text_answer("我来列目录\n<tool_call>\n{\"name\": \"echo\", \"arguments\": {\"text\": \"x\"}}\n</tool_call>"));
  model_.push(text_answer("好了"));
  Turn turn = run("列目录");
  ASSERT_TRUE(turn.status) << turn.status.error();
  EXPECT_EQ(turn.sink.events[0], event("notice", "该模型不支持原生工具调用，已自动切换为「提示词模式」继续"));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].contains("tools"));
  EXPECT_FALSE(sent[1].contains("tools"));
  EXPECT_NE(sent[1]["messages"][0]["content"].get<std::string>().find("## 工具调用格式"), std::string::npos);
  EXPECT_EQ(tools_.seen[0]["arguments"], Json({{"text", "x"}}));
  // The tool result goes back as a user message in the text protocol.
  EXPECT_EQ(sent[2]["messages"].back()["role"], "user");

  // The model is remembered: the next turn starts in the prompt protocol.
  model_.push(text_answer("直接回答"));
  Turn next = run("再来");
  ASSERT_TRUE(next.status);
  EXPECT_FALSE(bodies().back().contains("tools"));
}

TEST_F(AgentTurn, TextProtocolCallWithoutClosingTag) {
  config_.profiles[0].tool_mode = "prompt";
  model_.push(text_answer("看一下\n<tool_call>\n{\"name\": \"echo\", \"parameters\": {\"text\": \"p\"}}"));
  model_.push(text_answer("ok"));
  Turn turn = run("hi");
  ASSERT_TRUE(turn.status) << turn.status.error();
  Json assistant = turn.session["messages"][1];
  EXPECT_EQ(assistant["content"], "看一下");
  ASSERT_EQ(assistant["tool_calls"].size(), 1u);
  EXPECT_TRUE(assistant["tool_calls"][0]["id"].get<std::string>().starts_with("call_"));
  EXPECT_EQ(assistant["tool_calls"][0]["id"].get<std::string>().size(), 21u);
  EXPECT_EQ(tools_.seen[0]["arguments"], Json({{"text", "p"}}));
  EXPECT_NE(std::find(turn.sink.events.begin(), turn.sink.events.end(), event("text_replace", "看一下")),
            turn.sink.events.end());
}

TEST_F(AgentTurn, ArgumentsInAFenceOrAsAJsonString) {
  model_.push(calls_answer(Json::array({native_call("a", "echo", "```json\n{\"text\": \"fenced\"}\n```"),
                                        native_call("b", "echo", R"("{\"text\": \"string\"}")", 1),
                                        native_call("c", "echo", "{\"text\": \"two\nlines\"}", 2),
                                        native_call("d", "echo", "[1]", 3), native_call("e", "nope", "{}", 4)})));
  model_.push(text_answer("ok"));
  Turn turn = run("hi");
  ASSERT_TRUE(turn.status) << turn.status.error();
  Json messages = turn.session["messages"];
  EXPECT_EQ(messages[2]["content"], "echo:fenced");
  EXPECT_EQ(messages[3]["content"], "echo:string");
  EXPECT_EQ(messages[4]["content"], "echo:two\nlines");
  EXPECT_EQ(messages[5]["content"], "错误：工具参数不是合法 JSON（参数必须是 JSON 对象）。请重新生成正确的参数。原始参数：[1]");
  EXPECT_EQ(messages[6]["content"], "工具 nope 不可用（未启用或不存在）。");
  EXPECT_EQ(messages[6]["status"], "failed");
}

TEST_F(AgentTurn, RepeatGuardWarns) {
  model_.push(calls_answer(Json::array({native_call("1", "echo", R"({"text":"a"})"), native_call("2", "echo", R"({"text":"a"})", 1),
                                        native_call("3", "echo", R"({"text":"a"})", 2), native_call("4", "fail", "{}", 3),
                                        native_call("5", "fail", "{}", 4)})));
  model_.push(text_answer("ok"));
  Turn turn = run("hi");
  ASSERT_TRUE(turn.status);
  Json messages = turn.session["messages"];
  EXPECT_EQ(messages[3]["content"], "echo:a");
  EXPECT_EQ(messages[4]["content"],
            "echo:a\n\n⚠️ 你已经连续 3 次用完全相同的参数调用 echo，请确认是否在原地打转；需要换一种思路，或向用户说明遇到的问题。");
  EXPECT_EQ(messages[5]["content"], "坏了");
  EXPECT_EQ(messages[6]["content"],
            "坏了\n\n⚠️ 这个 fail 调用已经用完全相同的参数失败了 2 次，原样重试还会失败。请换一种思路，或向用户说明遇到的问题。");
}

TEST_F(AgentTurn, AnAlwaysAnswerIsKeptWithTheConversation) {
  config_.agent.confirm_mode = "always";
  int asked = 0;
  ApprovalCallback approve = [&](const std::string& kind, const std::string&, const std::string&) {
    ++asked;
    EXPECT_EQ(kind, "shell");
    return ApprovalDecision{true, true, false, ""};
  };
  model_.push(calls_answer(Json::array({native_call("1", "ask", "{}"), native_call("2", "ask", "{}", 1)})));
  model_.push(text_answer("ok"));
  Turn first = run("hi", nullptr, Json(), approve);
  ASSERT_TRUE(first.status);
  EXPECT_EQ(asked, 1) << "the second call of the session was already allowed";
  EXPECT_EQ(first.session["auto_allow"], Json::array({"shell"}));

  // The next turn of the same conversation starts with that allowance.
  model_.push(calls_answer(Json::array({native_call("3", "ask", "{}")})));
  model_.push(text_answer("ok"));
  Turn second = run("again", nullptr, first.session, approve);
  ASSERT_TRUE(second.status);
  EXPECT_EQ(asked, 1);

  // A refusal goes back to the model as a rejected result.
  model_.push(calls_answer(Json::array({native_call("4", "ask", "{}")})));
  model_.push(text_answer("ok"));
  Turn refused = run("third", nullptr, Json(), [](const std::string&, const std::string&, const std::string&) {
    return ApprovalDecision{false, false, false, " 太危险 "};
  });
  Json tool = refused.session["messages"][2];
  EXPECT_EQ(tool["status"], "rejected");
  EXPECT_EQ(tool["content"], "用户拒绝了此操作，理由：太危险。请根据用户意见调整方案，不要原样重复同一个请求。");
}

TEST_F(AgentTurn, StepLimit) {
  config_.agent.max_steps = 1;
  model_.push(calls_answer(Json::array({native_call("1", "echo", "{}")})));
  Turn turn = run("hi");
  ASSERT_TRUE(turn.status) << "the step limit is a successful end";
  EXPECT_EQ(turn.sink.events.back(), event("error", "已达到单轮最大步数（1），可在设置中调大，或回复「继续」"));
  EXPECT_EQ(model_.requests().size(), 1u);
  EXPECT_EQ(turn.session["messages"].size(), 3u);
}

TEST_F(AgentTurn, StopDuringAToolCallLetsItFinish) {
  model_.push(calls_answer(Json::array({native_call("1", "stop_now", "{}"), native_call("2", "echo", "{}", 1)})));
  Turn turn = run("hi");
  ASSERT_TRUE(turn.status);
  Json messages = turn.session["messages"];
  EXPECT_EQ(messages[2]["content"], "停下前做完了");
  EXPECT_EQ(messages[3], Json({{"role", "tool"}, {"tool_call_id", "2"}, {"content", "（用户已停止）"}, {"status", "failed"}}));
  EXPECT_EQ(turn.sink.events.back(), event("stopped", nullptr));
  EXPECT_EQ(tools_.seen.size(), 1u);
  EXPECT_EQ(model_.requests().size(), 1u);
}

TEST_F(AgentTurn, StopWhileTheModelStreamsKeepsThePartialText) {
  model_.push({{"sse", Json::array({chunk({{"content", "写到一半"}}), {{"delay_ms", 5000}, {"data", {{"choices", Json::array()}}}}})}});
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_ = true;
  });
  Turn turn = run("hi");
  stopper.join();
  ASSERT_TRUE(turn.status);
  EXPECT_EQ(turn.session["messages"][1], Json({{"role", "assistant"}, {"content", "写到一半\n\n（已停止）"}}));
  EXPECT_EQ(turn.sink.events.back(), event("stopped", nullptr));
}

TEST_F(AgentTurn, QueuedMessagesAreInjectedAtBothPoints) {
  model_.push(calls_answer(Json::array({native_call("1", "echo", "{}")})));
  model_.push(text_answer("第一"));
  model_.push(text_answer("第二"));
  int calls = 0;
  Turn turn = run("hi", [&](bool at_end) {
    ++calls;
    if (!at_end && calls == 1) return std::vector<InjectedMessage>{{"q1", "顺便"}, {"q2", "还有"}};
    if (at_end && calls == 2) return std::vector<InjectedMessage>{{"q3", "最后一件"}};
    return std::vector<InjectedMessage>{};
  });
  ASSERT_TRUE(turn.status);
  EXPECT_EQ(turn.inject_calls, (std::vector<bool>{false, true, true}));
  Json messages = turn.session["messages"];
  EXPECT_EQ(messages[3], Json({{"role", "user"}, {"content", "顺便\n\n还有"}}));
  EXPECT_EQ(messages[5], Json({{"role", "user"}, {"content", "最后一件"}}));
  std::vector<Json> injects;
  for (const auto& e : turn.sink.events)
    if (e["type"] == "user_inject") injects.push_back(e["data"]);
  EXPECT_EQ(injects, (std::vector<Json>{{{"ids", {"q1", "q2"}}, {"text", "顺便\n\n还有"}}, {{"ids", {"q3"}}, {"text", "最后一件"}}}));
  EXPECT_EQ(model_.requests().size(), 3u);
}

TEST_F(AgentTurn, ToolImagesReachOnlyModelsThatSee) {
  for (bool vision : {true, false}) {
    SCOPED_TRACE(vision);
    config_.profiles[0].vision = vision;
    model_.push(calls_answer(Json::array({native_call("1", "picture", "{}")})));
    model_.push(text_answer("看到了"));
    Turn turn = run("截图");
    ASSERT_TRUE(turn.status);
    Json messages = turn.session["messages"];
    if (vision) {
      ASSERT_EQ(messages.size(), 5u);
      EXPECT_EQ(messages[3]["content"],
                Json::array({{{"type", "text"}, {"text", "（以下是上一步工具返回的图片，供你查看，不是用户的新消息）"}},
                             {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}}}));
    } else {
      EXPECT_EQ(messages.size(), 4u);
    }
  }
}

TEST_F(AgentTurn, ToolsOffSendsNoToolsAndKeepsTheText) {
  config_.agent.tools_enabled = false;
  model_.push(text_answer("<tool_call>{\"name\": \"echo\"}</tool_call>"));
  Turn turn = run("hi");
  ASSERT_TRUE(turn.status);
  EXPECT_FALSE(bodies()[0].contains("tools"));
  EXPECT_EQ(turn.session["messages"][1]["content"], "<tool_call>{\"name\": \"echo\"}</tool_call>");
  EXPECT_TRUE(tools_.seen.empty());
}

TEST_F(AgentTurn, ModelFailureKeepsStreamedTextAndEndsTheRun) {
  model_.push({{"close_after_ms", 10}, {"sse", Json::array({chunk({{"content", "一半"}})})}});
  Turn turn = run("hi");
  ASSERT_FALSE(turn.status);
  EXPECT_TRUE(turn.status.error().starts_with("读取响应失败：")) << turn.status.error();
  EXPECT_EQ(turn.session["messages"][1], Json({{"role", "assistant"}, {"content", "一半"}}));
}

TEST_F(AgentTurn, ProfileChoice) {
  Json session = new_session("x");
  session["profile_id"] = "gone";
  Turn missing = run("x", nullptr, session);
  EXPECT_EQ(missing.status.error(), "此对话的模型已移除或需要重新测试。请在设置中测试并保存，或为对话选择其他模型。");
  session["profile_id"] = "fake";
  EXPECT_FALSE(run("x", nullptr, session).status) << "an untested profile cannot be chosen";
  config_.profiles[0].tested_signature = profile_signature(config_.profiles[0]);
  model_.push(text_answer("ok"));
  EXPECT_TRUE(run("x", nullptr, session).status);

  Profile cli;
  cli.id = "claude";
  cli.kind = "cli";
  cli.cli = "claude";
  config_.profiles = {cli};
  config_.active = "claude";
  Turn agent = run("x");
  ASSERT_FALSE(agent.status);
  EXPECT_NE(agent.status.error().find("命令行智能体"), std::string::npos);
  EXPECT_EQ(model_.requests().size(), 1u) << "a command-line agent profile is never sent to a model service";
  config_.profiles.clear();
  EXPECT_EQ(run("x").status.error(), "尚未配置任何模型，请先在「设置 → 模型」中添加");
}

TEST(ToolArguments, Reader) {
  struct Case {
    std::string in;
    Result<Json> out;
  };
  for (const auto& c : std::vector<Case>{{"", Json::object()},
                                         {"  ```json\n{\"a\":1}\n```  ", Json({{"a", 1}})},
                                         {"```json```json{\"a\":1}``````", Json({{"a", 1}})},
                                         {"```\n{\"a\":1}```", Json({{"a", 1}})},
                                         {R"("{\"a\":2}")", Json({{"a", 2}})},
                                         {"{\"a\":\"x\ty\"}", Json({{"a", "x\ty"}})},
                                         {"[1]", fail("参数必须是 JSON 对象")},
                                         {"7", fail("参数必须是 JSON 对象")}}) {
    auto result = read_tool_arguments(c.in);
    EXPECT_EQ(result, c.out) << c.in;
  }
  std::string deep = "{\"a\":" + std::string(150000, '[') + std::string(150000, ']') + ",\"b\":1}";
  auto too_deep = read_tool_arguments(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("JSON 嵌套过深（超过 256 层）"), std::string::npos) << too_deep.error();
  auto bad = read_tool_arguments("{oops");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

TEST(ToolArguments, TextProtocolBlocks) {
  std::string rest = "unchanged";
  auto calls = parse_text_tool_calls("a<tool_call>{\"name\":\"x\",\"arguments\":{\"k\":1}}</tool_call>b"
                                     "<tool_call>not json</tool_call>c<tool_call>{\"name\":\"\"}</tool_call>"
                                     "<tool_call>\n{\"name\":\"y\"}",
                                     rest);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["function"], Json({{"name", "x"}, {"arguments", R"({"k":1})"}}));
  EXPECT_EQ(calls[1]["function"], Json({{"name", "y"}, {"arguments", "{}"}}));
  EXPECT_EQ(rest, "abc");
  std::string untouched = "same";
  EXPECT_TRUE(parse_text_tool_calls("<tool_call>nothing</tool_call>", untouched).empty());
  EXPECT_EQ(untouched, "same");
}

TEST(MiddleCut, KeepsBothEnds) {
  EXPECT_EQ(middle_cut("short", 10), "short");
  EXPECT_EQ(middle_cut("abcdefghij", 4), "ab\n…[已省略 6 字符]…\nij");
  EXPECT_EQ(middle_cut("一二三四五六", 2), "一\n…[已省略 4 字符]…\n六");
}

}  // namespace
}  // namespace talvi
