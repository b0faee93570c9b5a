// The computer tool family against a stand-in helper
// (tests/support/computer_stub.sh): the helper runs and their failures, the
// argument lists each tool builds, approvals under the resolved identity,
// the text-only screenshot, the look after an action, the restore step; and
// the pure pieces (argument text, element comparison, recognised lines).
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/types.h"
#include "store/config.h"
#include "support/recording_sink.h"
#include "support/temp_home.h"
#include "tools/computer/cua.h"
#include "tools/computer/definitions.h"
#include "tools/computer/helper.h"
#include "tools/computer/observe.h"
#include "tools/computer/tools.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using computer::ElementObservation;
using computer::ObservedElement;
using Calls = std::vector<std::vector<std::string>>;

// A scratch folder for the stand-in helper, which TALVI_COMPUTER_HELPER
// names for the life of the fixture.
class StubHelper : public ::testing::Test {
 protected:
  StubHelper() : helper_("TALVI_COMPUTER_HELPER", COMPUTER_STUB), dir_env_("COMPUTER_STUB_DIR", make_dir()) {
    config_.agent.computer_overlay = false;
    context_.config = &config_;
    context_.sink = &sink_;
    context_.stop = &stop_;
    context_.session_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    context_.approve = [this](const std::string& kind, const std::string& title, const std::string& detail) {
      asked_.push_back({kind, title, detail});
      return ApprovalDecision{true, false, false, ""};
    };
  }
  ~StubHelper() override {
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  std::string make_dir() {
    char pattern[] = "/tmp/talvi-computer-stub-XXXXXX";
    dir_ = mkdtemp(pattern);
    return dir_.string();
  }
  // What the helper prints for `command`.
  void answer(const std::string& command, const Json& object) { write(command, object.dump()); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // A shell fragment the helper runs for `command` instead.
  void script(const std::string& command, const std::string& text) { write(command + ".sh", text); }

  // Every run so far, as argument lists.
  Calls calls() const {
    std::ifstream in(dir_ / "log", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Calls runs(1);
    size_t start = 0;
    for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
      std::string word = all.substr(start, end - start);
      if (word == "<end>") runs.emplace_back();
      else runs.back().push_back(word);
    }
    runs.pop_back();
    return runs;
  }

  ToolOutcome call(const std::string& name, const Json& arguments) {
    return computer::call_computer_tool(name, arguments, context_);
  }

  test::TempHome home_;
  test::ScopedEnv helper_;
  fs::path dir_;
  test::ScopedEnv dir_env_;
  Config config_ = default_config();
  test::RecordingSink sink_;
  std::atomic<bool> stop_{false};
  RunContext context_;
  std::vector<std::array<std::string, 3>> asked_;
};

// ---------------------------------------------------------------------------
// Running the helper

struct FailureCase {
  std::string name;
  std::string output;  // what the helper prints
  std::string error;
};
class HelperFailure : public StubHelper, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HelperFailure, BecomesTheUsersText) {
  write("status", GetParam().output);
  auto answer = computer::run_helper({"status"}, 10, nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Computer, HelperFailure,
    ::testing::Values(FailureCase{"nothing", "", "助手没有输出"}, FailureCase{"blanks", " \n\t\n", "助手没有输出"},
                      FailureCase{"brace", "{\n", "电脑操作助手返回了无法识别的内容：{"},
                      FailureCase{"its_error", R"({"ok":false,"error":"找不到 App「x」"})", "找不到 App「x」"},
                      FailureCase{"no_error", R"({"ok":false})", "电脑操作失败"},
                      FailureCase{"ok_not_boolean", R"({"ok":"true","text":""})", "电脑操作失败"},
                      FailureCase{"long_junk", std::string(400, 'x'),
                                  "电脑操作助手返回了无法识别的内容：" + std::string(150, 'x') + "\n…[已省略 100 字符]…\n" +
                                      std::string(150, 'x')}),
    [](const auto& info) { return info.param.name; });

TEST_F(StubHelper, AnswersTheObjectAndPassesArgumentsUnchanged) {
  answer("status", {{"ok", true}, {"text", ""}, {"accessibility", true}});
  auto answer = computer::run_helper({"status", "--app", " 两 个 ", "--x", ""}, 10, nullptr);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["accessibility"], true);
  EXPECT_EQ(calls(), (Calls{{"status", "--app", " 两 个 ", "--x", ""}}));
}

TEST_F(StubHelper, TimeOutKillsTheHelper) {
  script("ui", "exec sleep 30\n");
  auto answer = computer::run_helper({"ui"}, 1, nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "电脑操作超时（1 秒）");
}

TEST_F(StubHelper, StopKillsTheHelperAtOnce) {
  script("ui", "exec sleep 30\n");
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    while (!fs::exists(dir_ / "pid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopped_at = std::chrono::steady_clock::now();
    stop = true;
  });
  auto answer = computer::run_helper({"ui"}, 60, &stop);
  auto returned = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "用户已停止");
  EXPECT_LT(returned - stopped_at, std::chrono::milliseconds(100));
  int pid = std::stoi(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(dir_ / "pid")), {}));
  EXPECT_NE(::kill(pid, 0), 0) << "the helper still runs";
}

TEST_F(StubHelper, NoHelperWhereNoneIsFound) {
  test::ScopedEnv missing("TALVI_COMPUTER_HELPER", (dir_ / "nothing-here").string());
  if (computer::run_helper({"status"}, 10, nullptr).error() != "本机没有电脑操作助手（macOS 应用和 Windows 版内置）")
    GTEST_SKIP() << "a talvi-computer lies beside the test program";
  EXPECT_FALSE(computer::computer_status()["available"]);
}

// ---------------------------------------------------------------------------
// Tool calls

TEST_F(StubHelper, RefusesAMissingOrOwnAppBeforeAnyRun) {
  struct Case {
    std::string tool;
    Json app;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"computer_ui", nullptr, "缺少 app 参数"},
                                         {"computer_click", "  \t", "缺少 app 参数"},
                                         {"computer_windows", 12, ""},
                                         {"computer_ui", "岚舟", "不能操作岚舟自己的窗口"},
                                         {"computer_open", " TALVI ", "不能操作岚舟自己的窗口"},
                                         {"computer_key", "local.talvi.agent", "不能操作岚舟自己的窗口"},
                                         {"computer_read", "岚舟 Talvi", "不能操作岚舟自己的窗口"}}) {
    Json arguments = Json::object();
    if (!c.app.is_null()) arguments["app"] = c.app;
    auto outcome = call(c.tool, arguments);
    if (c.error.empty()) continue;
    EXPECT_EQ(outcome.status, ToolStatus::kFailed) << c.tool;
    EXPECT_EQ(outcome.text, c.error) << c.tool;
  }
  EXPECT_EQ(calls(), (Calls{{"windows", "--app", "12"}}));
  EXPECT_EQ(call("computer_nothing", {{"app", "x"}}).text, "未知工具 computer_nothing");
}

TEST_F(StubHelper, ResolvedAppThatIsOursIsRefused) {
  answer("resolve", {{"ok", true}, {"text", ""}, {"bundle_id", "local.talvi.agent"}, {"window_title", ""}});
  auto outcome = call("computer_click", {{"app", "agent"}, {"element", "0.1"}});
  EXPECT_EQ(outcome.text, "不能操作岚舟自己的窗口");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(StubHelper, CoordinatesReachTheHelperAsDecimalText) {
  struct Case {
    Json x;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{120, "120"},
                                         {" 120 ", "120"},
                                         {120.0, "120"},
                                         {-3.5, "-3.5"},
                                         {1e300, "1e+300"},
                                         {-1e19, "-1e+19"},
                                         {18446744073709551615ull, "18446744073709551615"},
                                         {true, ""},
                                         {Json::array({1}), ""}}) {
    fs::remove(dir_ / "log");
    call("computer_scroll", {{"app", "Notes"}, {"x", c.x}, {"dy", 3}});
    std::vector<std::string> expected{"scroll", "--app", "Notes"};
    if (!c.text.empty()) expected.insert(expected.end(), {"--x", c.text});
    expected.insert(expected.end(), {"--dy", "3"});
    auto runs = calls();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front(), expected) << c.x.dump();
  }
  EXPECT_TRUE(asked_.empty()) << "scrolling never asks";
}

// "com.example.a" resolves to "com.example.abc"; allowing the first for good
// does not allow the second.
TEST_F(StubHelper, ApprovalKeyIsTheResolvedIdentity) {
  answer("resolve", {{"ok", true}, {"text", ""}, {"bundle_id", "com.example.ABC"}, {"window_title", "文稿 1"}});
  answer("click", {{"ok", true}, {"text", "已点击"}, {"mode", "ax"}, {"changed", true}});
  config_.agent.always_allow = {"computer:com.example.a"};
  auto outcome = call("computer_click", {{"app", "com.example.a"}, {"element", "0.2"}, {"count", 2}});
  EXPECT_EQ(outcome.status, ToolStatus::kOk) << outcome.text;
  using Asked = std::vector<std::array<std::string, 3>>;
  EXPECT_EQ(asked_, (Asked{{"computer:com.example.abc", "操作「com.example.a」",
                            "App：com.example.a\n窗口：「文稿 1」\n双击 元素 0.2"}}));
  auto runs = calls();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"click", "--app", "com.example.ABC", "--element", "0.2", "--count", "2"}));

  asked_.clear();
  config_.agent.always_allow = {"computer:com.example.abc"};
  call("computer_click", {{"app", "com.example.a"}, {"x", 5}, {"y", 6}});
  EXPECT_TRUE(asked_.empty());
}

TEST_F(StubHelper, LabelsOfTheApprovalTools) {
  answer("resolve", {{"ok", true}, {"text", ""}, {"bundle_id", "org.gnome.texteditor"}, {"window_title", ""}});
  struct Case {
    std::string tool;
    Json arguments;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {"computer_open", {{"app", "编辑器"}}, "App：编辑器\n在后台启动或查看这个 App"},
           {"computer_open", {{"app", "编辑器"}, {"foreground", true}}, "App：编辑器\n将这个 App 切到前台（若未运行会启动它）"},
           {"computer_click", {{"app", "编辑器"}, {"x", 10}, {"y", 20.5}, {"button", "right"}}, "App：编辑器\n右键点击 坐标 (10, 20.5)"},
           {"computer_type", {{"app", "编辑器"}, {"text", " 第一行\n第二行 "}}, "App：编辑器\n输入文字：\n 第一行\n第二行 "},
           {"computer_key", {{"app", "编辑器"}, {"keys", "ctrl+s"}}, "App：编辑器\n按键：ctrl+s"}}) {
    asked_.clear();
    call(c.tool, c.arguments);
    ASSERT_EQ(asked_.size(), 1u) << c.tool;
    EXPECT_EQ(asked_[0][0], "computer:org.gnome.texteditor");
    EXPECT_EQ(asked_[0][2], c.detail);
  }
  // The text is passed exactly as given, even when empty.
  fs::remove(dir_ / "log");
  call("computer_type", {{"app", "编辑器"}, {"text", " a "}, {"position", "end"}});
  EXPECT_EQ(calls().at(1), (std::vector<std::string>{"type", "--app", "org.gnome.texteditor", "--position", "end",
                                                     "--text", " a "}));
}

TEST_F(StubHelper, RefusalEndsTheCall) {
  answer("resolve", {{"ok", true}, {"text", ""}, {"bundle_id", "x.y"}});
  context_.approve = [](const std::string&, const std::string&, const std::string&) {
    return ApprovalDecision{false, false, false, ""};
  };
  auto outcome = call("computer_key", {{"app", "Y"}, {"keys", "return"}});
  EXPECT_EQ(outcome.status, ToolStatus::kRejected);
  EXPECT_EQ(calls(), (Calls{{"resolve", "--app", "Y"}}));
}

TEST_F(StubHelper, OpenOfAnAppNotRunningAsksUnderItsName) {
  answer("resolve", {{"ok", false}, {"error", "没有找到正在运行的 App「Gedit」"}});
  answer("open", {{"ok", true}, {"text", "已在后台启动"}});
  answer("ui", {{"ok", true}, {"text", "Gedit 窗口 的界面元素：\n[0] 按钮"}});
  auto outcome = call("computer_open", {{"app", "Gedit"}});
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0][0], "computer:gedit");
  EXPECT_EQ(calls().at(1), (std::vector<std::string>{"open", "--app", "Gedit"}));
  EXPECT_EQ(outcome.text, "已在后台启动\n\n操作后的界面：\nGedit 窗口 的界面元素：\n[0] 按钮");
}

const Json kWindow = {{"x", 100}, {"y", 50}, {"w", 400}, {"h", 300}, {"id", 77}};

TEST_F(StubHelper, TextOnlyScreenshotGivesElementsAndRecognisedLines) {
  answer("ui", {{"ok", true}, {"text", "测试 窗口 的界面元素：\n[0.1] 按钮 \"确定\""}, {"window", kWindow},
                {"elements", Json::array()}});
  answer("screenshot", {{"ok", true},
                        {"text", "截图"},
                        {"image", {{"mime", "image/png"}, {"data", "AAAA"}}},
                        {"width", 400},
                        {"height", 300},
                        {"window", kWindow},
                        {"ocr",
                         {{{"text", "确定"}, {"conf", 0.9}, {"x", 10}, {"y", 20}, {"w", 31}, {"h", 11}},
                          {{"text", "图标"}, {"conf", 0.2}, {"x", 0}, {"y", 0}, {"w", 4}, {"h", 4}},
                          {{"text", "取消"}, {"conf", 0.5}, {"x", 50}, {"y", 20}, {"w", 20}, {"h", 10}}}}});
  auto outcome = call("computer_screenshot", {{"app", "Test"}, {"window", 0}});
  EXPECT_EQ(outcome.text,
            "（当前模型没有开启「能看图」，以下用界面元素列表和画面文字识别代替截图）\n"
            "测试 窗口 的界面元素：\n[0.1] 按钮 \"确定\""
            "\n\n画面文字识别（OCR，截图 400×300；括号里是文字中心的截图坐标，界面元素列表里没有的目标可以用 computer_click 的 x、y 点击）：\n"
            "- 确定 @(25, 25)\n"
            "- 取消 @(60, 25)（不确定，可能认错）\n"
            "（另有 1 行识别可信度太低，多半是图标或乱码，已略去）\n");
  EXPECT_TRUE(context_.images.empty());
  EXPECT_EQ(calls(), (Calls{{"ui", "--app", "test", "--window", "0"},
                            {"screenshot", "--app", "test", "--ocr", "--window", "0"}}));

  // The frame it saw goes with the next action.
  fs::remove(dir_ / "log");
  call("computer_scroll", {{"app", "Test"}, {"window", "0"}, {"to", "bottom"}});
  EXPECT_EQ(calls().at(0), (std::vector<std::string>{"scroll", "--app", "Test", "--window", "0", "--to", "bottom",
                                                     "--shot-id", "77", "--shot-x", "100", "--shot-y", "50",
                                                     "--shot-w", "400", "--shot-h", "300"}));
}

TEST_F(StubHelper, VisionModelGetsTheImage) {
  context_.vision = true;
  answer("screenshot", {{"ok", true}, {"text", "截图"}, {"image", {{"mime", "image/png"}, {"data", "AAAA"}}}});
  auto outcome = call("computer_screenshot", {{"app", "Test"}});
  EXPECT_EQ(outcome.text, "截图");
  ASSERT_EQ(context_.images.size(), 1u);
  EXPECT_EQ(context_.images[0].data, "AAAA");
}

TEST_F(StubHelper, ClickCarriesTheObservedElementAndShowsWhatChanged) {
  answer("resolve", {{"ok", true}, {"text", ""}, {"bundle_id", "app.test"}});
  Json before = {{"ok", true},
                 {"text", "测试 的界面元素：\n..."},
                 {"window", kWindow},
                 {"elements",
                  {{{"path", "0.1"}, {"role", "AXButton"}, {"label", "确定"}, {"value", ""}, {"state", ""}, {"line", "[0.1] 按钮"}},
                   {{"path", "0.2"}, {"role", "AXTextField"}, {"label", "名字"}, {"value", ""}, {"state", ""}, {"line", "[0.2] 输入框"}},
                   {{"path", "0.3"}, {"role", "AXStaticText"}, {"label", "提示"}, {"value", ""}, {"state", ""}, {"line", "[0.3] 文字"}},
                   {{"path", "0.4"}, {"role", "AXButton"}, {"label", "取消"}, {"value", ""}, {"state", ""}, {"line", "[0.4] 按钮"}}}}};
  answer("ui", before);
  call("computer_ui", {{"app", "Test"}});
  Json after = before;
  after["elements"][1]["value"] = "好";
  after["elements"][1]["line"] = "[0.2] 输入框 值=\"好\"";
  after["elements"].erase(2);
  answer("ui", after);
  answer("click", {{"ok", true}, {"text", "已按下「确定」"}, {"mode", "ax"}, {"verified", true}, {"changed", true},
                   {"window", kWindow}});
  fs::remove(dir_ / "log");
  auto outcome = call("computer_click", {{"app", "Test"}, {"element", "0.1"}});
  EXPECT_EQ(outcome.text,
            "已按下「确定」\n[回执] mode=ax verified=true changed=true\n\n操作后的界面：\n测试 的界面元素：\n"
            "与上次读取相比：新增 0、变化 1、消失 1，其余 2 个元素不变（路径、值都和上次一样）\n"
            "新增或变化的元素：\n[0.2] 输入框 值=\"好\"\n已消失：\n- StaticText \"提示\"");
  EXPECT_EQ(calls(),
            (Calls{{"resolve", "--app", "Test"},
                   {"click", "--app", "app.test", "--element", "0.1", "--expect-role", "AXButton", "--expect-label",
                    "确定", "--shot-id", "77", "--shot-x", "100", "--shot-y", "50", "--shot-w", "400", "--shot-h", "300"},
                   {"ui", "--app", "app.test", "--shot-id", "77"}}));
}

TEST_F(StubHelper, PreviewGoesBeforeTheAction) {
  config_.agent.computer_overlay = true;
  context_.call_id = "call_1";
  answer("locate", {{"ok", true}, {"text", ""}, {"app", "测试"}, {"window", kWindow}, {"point", {{"x", 1}, {"y", 2}}},
                    {"thumbnail", "/9j/"}});
  call("computer_scroll", {{"app", "Test"}, {"dy", -2}, {"x", 5}});
  EXPECT_EQ(calls().at(0), (std::vector<std::string>{"locate", "--thumbnail", "--app", "Test", "--x", "5", "--center"}));
  ASSERT_GE(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0],
            (Json{{"type", "computer_preview"},
                  {"data", {{"id", "call_1"}, {"app", "测试"}, {"window", kWindow}, {"point", {{"x", 1}, {"y", 2}}},
                            {"action", "scroll"}, {"image", "/9j/"}}}}));
}

TEST_F(StubHelper, StopBeforeTheLookAfterward) {
  script("scroll", "echo '{\"ok\":true,\"text\":\"已滚动\",\"changed\":false}'\n");
  stop_ = false;
  std::thread stopper([&] {
    while (!fs::exists(dir_ / "pid")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop_ = true;
  });
  auto outcome = call("computer_scroll", {{"app", "Test"}});
  stopper.join();
  // Either the helper or the settling noticed the stop; no look followed.
  if (outcome.status == ToolStatus::kOk) EXPECT_EQ(outcome.text, "已滚动\n（用户已停止，未获取操作后的画面）");
  else EXPECT_EQ(outcome.text, "用户已停止");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(StubHelper, RestorePutsThePreviousAppBack) {
  answer("resolve", {{"ok", true}, {"text", ""}, {"bundle_id", "app.test"}});
  answer("open", {{"ok", true}, {"text", "已切到前台"}, {"raised_id", "42"}, {"raised_from", {{"id", "7"}, {"name", "终端"}}}});
  context_.vision = true;
  call("computer_open", {{"app", "Test"}, {"foreground", true}});
  ASSERT_TRUE(context_.raised_app);
  answer("front", {{"ok", true}, {"text", ""}, {"id", "42"}, {"name", "测试"}});
  answer("restore", {{"ok", true}, {"text", ""}, {"restored", true}});
  fs::remove(dir_ / "log");
  computer::restore_raised_app(context_);
  EXPECT_FALSE(context_.raised_app);
  EXPECT_EQ(calls(), (Calls{{"front"}, {"restore", "--id", "7", "--expected-front", "42"}}));
  EXPECT_EQ(sink_.events.back(), (Json{{"type", "notice"}, {"data", "操作时切到了前台，已把「终端」放回最前面"}}));

  // Another app in front meanwhile: left alone.
  context_.raised_app = RaisedApp{"42", "7", "终端"};
  answer("front", {{"ok", true}, {"text", ""}, {"id", "9"}});
  fs::remove(dir_ / "log");
  computer::restore_raised_app(context_);
  EXPECT_EQ(calls(), (Calls{{"front"}}));

  context_.raised_app = RaisedApp{"42", "7", "终端"};
  answer("front", {{"ok", true}, {"text", ""}, {"id", "42"}});
  answer("restore", {{"ok", false}, {"error", "要恢复的 App 已经退出"}});
  computer::restore_raised_app(context_);
  EXPECT_EQ(sink_.events.back(), (Json{{"type", "notice"}, {"data", "没能把「终端」放回最前面（要恢复的 App 已经退出），请手动切回"}}));
}

TEST_F(StubHelper, StatusRequestAndPreviewForTheRoutes) {
  answer("status", {{"ok", true}, {"text", ""}, {"accessibility", true}, {"screen", false}});
  Json status = computer::computer_status();
  status.erase("cua_installed");
  EXPECT_EQ(status, (Json{{"available", true}, {"accessibility", true}, {"screen", false}}));
  answer("status", {{"ok", false}, {"error", "坏了"}});
  status = computer::computer_status();
  status.erase("cua_installed");
  EXPECT_EQ(status, (Json{{"available", true}, {"accessibility", false}, {"screen", false}, {"error", "坏了"}}));
  answer("request", {{"ok", true}, {"text", ""}, {"accessibility", true}, {"screen", true}});
  EXPECT_EQ(*computer::request_permissions(), (Json{{"accessibility", true}, {"screen", true}}));
  answer("locate", {{"ok", false}, {"error", "找不到 App「x」"}});
  EXPECT_EQ(computer::preview_app("x").error(), "找不到 App「x」");
}

// ---------------------------------------------------------------------------
// Pure pieces

TEST(ComputerDefinitions, TenToolsWithTheirRequiredArguments) {
  std::vector<std::pair<std::string, Json>> seen;
  for (const auto& definition : computer::tool_definitions())
    seen.emplace_back(definition["function"]["name"], definition["function"]["parameters"]["required"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Json>>{
                      {"computer_apps", Json::array()},       {"computer_windows", {"app"}},
                      {"computer_open", {"app"}},             {"computer_screenshot", {"app"}},
                      {"computer_ui", {"app"}},               {"computer_read", {"app"}},
                      {"computer_click", {"app"}},            {"computer_type", {"app", "text"}},
                      {"computer_key", {"app", "keys"}},      {"computer_scroll", {"app"}}}));
}

ObservedElement element(std::string path, std::string label, std::string value = "") {
  return {path, "AXButton", label, value, "", "[" + path + "] " + label};
}

ElementObservation list(std::vector<ObservedElement> elements, std::string heading = "H") {
  return {heading, 400, 300, false, false, std::move(elements)};
}

TEST(ComputerCompare, CountsAndWhenNoneIsShown) {
  auto base = list({element("0", "a"), element("1", "b"), element("2", "c"), element("3", "d")});
  EXPECT_EQ(computer::compare_elements(base, base),
            "H\n与上次读取相比没有变化（共 4 个元素）。动作可能没有生效，或者变化不在元素列表里（可截图确认）");
  auto moved = list({element("0", "a"), element("1", "b"), element("2", "c"), element("9", "d"), element("4", "e")});
  EXPECT_EQ(computer::compare_elements(base, moved),
            "H\n与上次读取相比：新增 1、变化 1、消失 0，其余 3 个元素不变（路径、值都和上次一样）\n新增或变化的元素：\n[4] e\n[9] d");
  // More than half changed: no comparison.
  auto most = list({element("0", "x"), element("1", "y"), element("2", "c"), element("3", "d")});
  EXPECT_EQ(computer::compare_elements(base, most), std::nullopt);
  // Another heading or window size: none either.
  EXPECT_EQ(computer::compare_elements(base, list(base.elements, "G")), std::nullopt);
  auto wider = base;
  wider.width = 401;
  EXPECT_EQ(computer::compare_elements(base, wider), std::nullopt);
  // Of two elements with one identity only the first counts; a cut list says so.
  auto twice = base;
  twice.elements.push_back(element("5", "a", "v"));
  twice.truncated = true;
  EXPECT_EQ(computer::compare_elements(base, twice),
            "H\n与上次读取相比没有变化（共 5 个元素）（元素较多，本次只观测到前一部分）。动作可能没有生效，或者变化不在元素列表里（可截图确认）");
}

TEST(ComputerReceipt, PiecesOnlyWithAMode) {
  EXPECT_EQ(computer::receipt_text({{"mode", "ax"}, {"snapped", true}, {"distance", 3.5}}),
            "\n[回执] mode=ax snapped=true distance=3.5");
  EXPECT_EQ(computer::receipt_text({{"verified", false}}), "");
  EXPECT_EQ(computer::receipt_text({{"mode", nullptr}, {"changed", false}}), "");
}

TEST(ComputerOcr, EmptyAndAbsent) {
  EXPECT_EQ(computer::ocr_text({{"ocr", Json::array()}}), "\n\n画面文字识别：没有识别到文字");
  EXPECT_EQ(computer::ocr_text({{"text", ""}}), "");
}

TEST(ComputerStore, FilteredListUpdatesInsteadOfReplacing) {
  computer::ObservationStore store;
  store.put_elements("k", list({element("0", "a"), element("1", "b")}));
  auto part = list({element("1", "b", "new"), element("7", "z")});
  part.filtered = true;
  store.put_elements("k", part);
  auto stored = store.elements("k");
  ASSERT_TRUE(stored);
  std::vector<std::string> values;
  for (const auto& e : stored->elements) values.push_back(e.path + "=" + e.value);
  EXPECT_EQ(values, (std::vector<std::string>{"0=", "1=new", "7="}));
}


// ---------------------------------------------------------------------------
// The Cua Driver backend, against the stand-in helper and the stand-in driver
// (tests/support/fake_cua_driver.py)

const Json kTarget = {{"pid", 42}, {"window_id", 77}};

class CuaDriver : public StubHelper {
 protected:
  CuaDriver()
      : driver_dir_(dir_ / "cua"),
        driver_env_("TALVI_CUA_DRIVER", FAKE_CUA_DRIVER),
        driver_dir_env_("FAKE_CUA_DIR", (dir_ / "cua").string()) {
    fs::create_directory(driver_dir_);
    config_.agent.computer_cua_driver = true;
    answer("resolve", {{"ok", true}, {"text", ""}, {"bundle_id", "app.test"}});
    driver(Json::object());
    fronts({"42"});
  }

  void driver(const Json& script) { std::ofstream(driver_dir_ / "script.json") << script.dump(); }
  // The frontmost application's id that each "front" run answers in turn,
  // the last one repeated.
  void fronts(const std::vector<std::string>& ids) {
    std::string lines;
    for (const auto& id : ids) lines += id + "\n";
    write("front.ids", lines);
    fs::remove(dir_ / "front.n");
    script("front",
           "n=$(cat \"$dir/front.n\" 2>/dev/null || echo 0); echo $((n + 1)) >\"$dir/front.n\"\n"
           "id=$(sed -n \"$((n + 1))p\" \"$dir/front.ids\"); [ -n \"$id\" ] || id=$(tail -n 1 \"$dir/front.ids\")\n"
           "echo \"{\\\"ok\\\":true,\\\"text\\\":\\\"\\\",\\\"id\\\":\\\"$id\\\"}\"\n");
  }
  static Json plan(const Json& cua, const Json& window = kWindow) {
    return {{"ok", true}, {"text", ""}, {"cua", cua}, {"pid", 42}, {"window", window}};
  }
  static Json state(const Json& changes = Json::object()) {
    Json state = {{"window_bounds", {{"x", 100}, {"y", 50}, {"width", 400}, {"height", 300}}},
                  {"pid", 42},
                  {"window_id", 77},
                  {"screenshot_frame_valid", true},
                  {"screenshot_width", 800},
                  {"screenshot_height", 600},
                  {"capture_id", "cap-1"}};
    state.merge_patch(changes);
    return state;
  }

  // The driver's tool calls, the session name taken out of each.
  std::vector<std::pair<std::string, Json>> driver_calls() {
    std::vector<std::pair<std::string, Json>> calls;
    session_.clear();
    std::ifstream in(driver_dir_ / "calls");
    for (std::string line; std::getline(in, line);) {
      Json call = Json::parse(line);
      Json arguments = call["arguments"];
      if (arguments.contains("session")) {
        std::string name = arguments["session"];
        EXPECT_TRUE(name.size() == 14 && name.starts_with("Talvi-")) << name;
        if (session_.empty()) session_ = name;
        EXPECT_EQ(name, session_);
        arguments.erase("session");
      }
      calls.emplace_back(call["tool"].get<std::string>(), arguments);
    }
    return calls;
  }
  std::vector<std::string> driver_tools() {
    std::vector<std::string> tools;
    for (const auto& [tool, arguments] : driver_calls()) tools.push_back(tool);
    return tools;
  }
  // Whether the driver was started, and then that it has ended.
  bool driver_started_and_gone() {
    std::ifstream in(driver_dir_ / "pid");
    int pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    return kill(pid, 0) != 0;
  }

  fs::path driver_dir_;
  test::ScopedEnv driver_env_;
  test::ScopedEnv driver_dir_env_;
  std::string session_;
};

TEST_F(CuaDriver, ElementPressNeedsNoDriver) {
  answer("click", {{"ok", true}, {"text", "已按下「确定」"}, {"mode", "ax"}, {"verified", true}, {"window", kWindow}});
  auto outcome = call("computer_click", {{"app", "Test"}, {"element", "0.1"}});
  EXPECT_TRUE(outcome.text.starts_with("已按下「确定」\n[回执] mode=ax verified=true")) << outcome.text;
  EXPECT_FALSE(fs::exists(driver_dir_ / "pid"));
  EXPECT_EQ(calls().at(1), (std::vector<std::string>{"click", "--app", "app.test", "--element", "0.1", "--cua"}));
}

TEST_F(CuaDriver, CoordinateClickIsScaledIntoTheDriversScreenshot) {
  answer("click", plan({{"x", 100.5}, {"y", 75}, {"button", "left"}, {"count", 1}}));
  driver({{"window_state", state({{"window_bounds", {{"x", 101}, {"height", 299}}}})}});
  auto outcome = call("computer_click", {{"app", "Test"}, {"x", 200.5}, {"y", 125}});
  EXPECT_EQ(outcome.status, ToolStatus::kOk) << outcome.text;
  EXPECT_TRUE(outcome.text.starts_with("Cua Driver 已处理后台操作\n[回执] mode=background verified=true"))
      << outcome.text;
  Json window_state = {{"pid", 42}, {"window_id", 77}, {"include_accessibility_tree", false},
                       {"include_screenshot", true}, {"max_image_dimension", 800}};
  Json click = {{"x", 201.0}, {"y", 150.0}, {"button", "left"}, {"count", 1}, {"capture_id", "cap-1"},
                {"target", kTarget}, {"delivery_mode", "background"}};
  EXPECT_EQ(driver_calls(), (std::vector<std::pair<std::string, Json>>{
                                {"start_session", Json::object()},
                                {"set_agent_cursor_enabled", {{"enabled", false}}},
                                {"get_window_state", window_state},
                                {"click", click},
                                {"end_session", Json::object()}}));
  EXPECT_TRUE(driver_started_and_gone());
  Calls runs = calls();
  std::vector<std::string> commands;
  for (const auto& run : runs) commands.push_back(run.at(0));
  EXPECT_EQ(commands, (std::vector<std::string>{"resolve", "click", "front", "front", "front", "ui"}));
  EXPECT_EQ(runs.at(1).back(), "--cua");
}

struct RefusedClick {
  std::string name;
  Json plan_point;     // the plan's x and y
  Json state_changes;  // merged into the driver's window state
  std::vector<std::string> fronts;
  std::string error;
};
class CuaRefusedClick : public CuaDriver, public ::testing::WithParamInterface<RefusedClick> {};

TEST_P(CuaRefusedClick, NothingIsSent) {
  const RefusedClick& c = GetParam();
  Json cua = c.plan_point;
  cua.update(Json{{"button", "left"}, {"count", 1}});
  answer("click", plan(cua));
  driver({{"window_state", state(c.state_changes)}});
  fronts(c.fronts);
  auto outcome = call("computer_click", {{"app", "Test"}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  EXPECT_EQ(outcome.text, c.error);
  std::vector<std::string> tools = driver_tools();
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "click"), 0);
  EXPECT_EQ(tools.back(), "end_session");
  EXPECT_TRUE(driver_started_and_gone());
}

const Json kInside = {{"x", 10}, {"y", 10}};
const char* kMismatchText = "Cua Driver 的截图与岚舟读取的目标窗口不一致，请重新读取窗口";
INSTANTIATE_TEST_SUITE_P(
    Computer, CuaRefusedClick,
    ::testing::Values(
        RefusedClick{"moved_two_points", kInside, {{"window_bounds", {{"x", 102}}}}, {"42"}, kMismatchText},
        RefusedClick{"resized", kInside, {{"window_bounds", {{"width", 398.5}}}}, {"42"}, kMismatchText},
        RefusedClick{"other_window", kInside, {{"window_id", 78}}, {"42"}, kMismatchText},
        RefusedClick{"frame_not_valid", kInside, {{"screenshot_frame_valid", false}}, {"42"}, kMismatchText},
        RefusedClick{"right_edge", {{"x", 400}, {"y", 10}}, Json::object(), {"42"}, "Cua Driver 找不到有效的窗口截图坐标"},
        RefusedClick{"no_screenshot_size", kInside, {{"screenshot_height", 0}}, {"42"}, "Cua Driver 找不到有效的窗口截图坐标"},
        RefusedClick{"no_capture", kInside, {{"capture_id", nullptr}}, {"42"}, "Cua Driver 没有可绑定的窗口截图"},
        RefusedClick{"not_in_front", kInside, Json::object(), {"42", "7"}, "目标 App 已不在前台，取消坐标点击"},
        RefusedClick{"came_to_front", kInside, Json::object(), {"7", "42"}, "用户已切到目标 App，未发送输入。请重新确认后再操作"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CuaDriver, TypeSendsLiteralOnlyWhereTheDriverTakesIt) {
  answer("type", plan({{"text", "你好 👍🏽"}}));
  fronts({"7"});
  for (bool literal : {true, false}) {
    fs::remove(driver_dir_ / "calls");
    driver({{"literal", literal}, {"receipts", {{{"effect", "unverifiable"}}}}});
    auto outcome = call("computer_type", {{"app", "Test"}, {"text", "你好 👍🏽"}});
    EXPECT_TRUE(outcome.text.starts_with("Cua Driver 已处理后台请求，请核对操作后的界面\n[回执] mode=background verified=false"))
        << outcome.text;
    Json typed = {{"text", "你好 👍🏽"}};
    if (literal) typed["literal"] = true;
    typed.update(Json{{"target", kTarget}, {"delivery_mode", "background"}});
    EXPECT_EQ(driver_calls().at(2), (std::pair<std::string, Json>{"type_text", typed}));
  }
}

TEST_F(CuaDriver, TargetComingToTheFrontStopsTheInput) {
  answer("scroll", plan({{"x", 10}, {"y", 10}, {"direction", "down"}, {"by", "line"}, {"amount", 3}}));
  driver({{"window_state", state()}});
  fronts({"7", "42"});
  auto before = call("computer_scroll", {{"app", "Test"}, {"dy", 3}});
  EXPECT_EQ(before.text, "用户已切到目标 App，未发送输入。请重新确认后再操作");
  EXPECT_EQ(driver_tools(), (std::vector<std::string>{"start_session", "set_agent_cursor_enabled", "get_window_state",
                                                      "end_session"}));

  fs::remove(driver_dir_ / "calls");
  answer("key", plan({{"key", "s"}, {"modifiers", {"cmd"}}}));
  fronts({"7", "7", "42"});
  auto after = call("computer_key", {{"app", "Test"}, {"keys", "cmd+s"}});
  EXPECT_EQ(after.text, "目标 App 已成为前台，已停止后续操作。请核对当前界面");
  EXPECT_EQ(driver_calls().at(2),
            (std::pair<std::string, Json>{"press_key", {{"key", "s"}, {"modifiers", {"cmd"}}, {"target", kTarget},
                                                        {"delivery_mode", "background"}}}));
}

TEST_F(CuaDriver, KeysStopWhereTheWindowChanges) {
  // The first run plans all three; each later run one, the second for
  // another window.
  script("key",
         "keys=; prev=; for a in \"$@\"; do [ \"$prev\" = --keys ] && keys=$a; prev=$a; done\n"
         "case $keys in\n"
         "  *,*) echo '{\"ok\":true,\"text\":\"\",\"cua\":{\"keys\":[\"cmd+a\",\"cmd+c\",\"cmd+v\"]},\"pid\":42,"
         "\"window\":{\"id\":77,\"x\":100,\"y\":50,\"w\":400,\"h\":300}}' ;;\n"
         "  cmd+c) echo '{\"ok\":true,\"text\":\"\",\"cua\":{\"key\":\"c\",\"modifiers\":[\"cmd\"]},\"pid\":42,"
         "\"window\":{\"id\":78,\"x\":0,\"y\":0,\"w\":400,\"h\":300}}' ;;\n"
         "  *) echo '{\"ok\":true,\"text\":\"\",\"cua\":{\"key\":\"a\",\"modifiers\":[\"cmd\"]},\"pid\":42,"
         "\"window\":{\"id\":77,\"x\":100,\"y\":50,\"w\":400,\"h\":300}}' ;;\n"
         "esac\n");
  fronts({"7"});
  auto outcome = call("computer_key", {{"app", "Test"}, {"keys", "cmd+a, cmd+c, cmd+v"}});
  EXPECT_EQ(outcome.text, "已处理 1 个按键，目标窗口已改变，请核对界面");
  EXPECT_EQ(driver_tools(), (std::vector<std::string>{"start_session", "set_agent_cursor_enabled", "press_key",
                                                      "end_session"}));
  std::vector<std::vector<std::string>> keys;
  for (const auto& run : calls())
    if (run.at(0) == "key") keys.push_back(run);
  EXPECT_EQ(keys, (Calls{{"key", "--app", "app.test", "--keys", "cmd+a, cmd+c, cmd+v", "--cua"},
                         {"key", "--shot-id", "77", "--app", "app.test", "--keys", "cmd+a", "--cua"},
                         {"key", "--shot-id", "77", "--app", "app.test", "--keys", "cmd+c", "--cua"}}));
}

TEST_F(CuaDriver, DriverFailuresEndTheSessionAndTheProcess) {
  answer("type", plan({{"text", "x"}}));
  fronts({"7"});
  driver({{"errors", {{"set_agent_cursor_enabled", "没有辅助功能权限"}}}});
  EXPECT_EQ(call("computer_type", {{"app", "Test"}, {"text", "x"}}).text, "没有辅助功能权限");
  EXPECT_EQ(driver_tools(), (std::vector<std::string>{"start_session", "set_agent_cursor_enabled", "end_session"}));
  EXPECT_TRUE(driver_started_and_gone());

  fs::remove(driver_dir_ / "pid");
  fs::remove(driver_dir_ / "calls");
  driver({{"receipts", {{{"effect", "refused"}, {"error", {{"code", "window_hidden"}}}}}}});
  EXPECT_EQ(call("computer_type", {{"app", "Test"}, {"text", "x"}}).text, "Cua Driver 未完整执行：window_hidden");
  EXPECT_EQ(driver_tools().back(), "end_session");
  EXPECT_TRUE(driver_started_and_gone());

  // An initialize that fails still ends the process it started.
  fs::remove(driver_dir_ / "pid");
  driver({{"init_error", "not ready"}});
  EXPECT_EQ(call("computer_type", {{"app", "Test"}, {"text", "x"}}).text, "无法连接 Cua Driver：服务返回错误：not ready");
  EXPECT_TRUE(driver_started_and_gone());
}

TEST_F(CuaDriver, DriverOnlyWhereItsPathNamesAFile) {
  fs::path home = dir_ / "home";
  test::write_text(home / ".local/bin/cua-driver", "");
  test::ScopedEnv home_env("HOME", home.string());
  for (std::optional<std::string> named : {std::optional<std::string>("support/fake_cua_driver.py"),
                                           std::optional<std::string>((dir_ / "missing").string()),
                                           std::optional<std::string>("")}) {
    test::ScopedEnv env("TALVI_CUA_DRIVER", named);
    EXPECT_FALSE(computer::locate_cua_driver()) << *named;
    answer("type", plan({{"text", "x"}}));
    EXPECT_EQ(call("computer_type", {{"app", "Test"}, {"text", "x"}}).text,
              "没有找到 Cua Driver。请先安装并授权，或在设置中选择岚舟内置后端");
  }
  test::ScopedEnv unset("TALVI_CUA_DRIVER", std::nullopt);
  EXPECT_EQ(computer::locate_cua_driver(), home / ".local/bin/cua-driver");
}

struct ReceiptCase {
  std::string name;
  Json receipt;
  std::optional<bool> verified;  // none: a failure with `error`
  std::string error;
};
class CuaReceipt : public ::testing::TestWithParam<ReceiptCase> {};

TEST_P(CuaReceipt, ReadsAsTheDriverMeantIt) {
  auto read = computer::read_receipt(GetParam().receipt);
  if (GetParam().verified) {
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *GetParam().verified);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), GetParam().error);
  }
}

const char* kUnknownReceiptText = "Cua Driver 返回了无法识别的操作回执，请先核对界面";
INSTANTIATE_TEST_SUITE_P(
    Computer, CuaReceipt,
    ::testing::Values(
        ReceiptCase{"confirmed_verified", {{"effect", "confirmed"}, {"verified", true}}, true, ""},
        ReceiptCase{"confirmed_readback",
                    {{"effect", "confirmed"}, {"verified", false}, {"evidence", {{{"kind", "ax_event"}}, {{"kind", "value_readback"}}}}},
                    true, ""},
        ReceiptCase{"confirmed_only", {{"effect", "confirmed"}, {"verified", false}, {"evidence", {{{"kind", "ax_event"}}}}}, false, ""},
        ReceiptCase{"unverifiable", {{"effect", "unverifiable"}, {"verified", true}}, false, ""},
        ReceiptCase{"suspected_noop", {{"effect", "suspected_noop"}}, false, ""},
        ReceiptCase{"refused_error_code", {{"effect", "refused"}, {"error", {{"code", "E1"}}}, {"code", "E2"}}, std::nullopt,
                    "Cua Driver 未完整执行：E1"},
        ReceiptCase{"partial_own_code", {{"effect", "partial"}, {"code", "E2"}}, std::nullopt, "Cua Driver 未完整执行：E2"},
        ReceiptCase{"refused_no_code", {{"effect", "refused"}, {"error", {{"code", 5}}}}, std::nullopt,
                    "Cua Driver 未完整执行：请核对操作后的界面"},
        ReceiptCase{"unknown_effect", {{"effect", "done"}}, std::nullopt, kUnknownReceiptText},
        ReceiptCase{"no_effect", {{"verified", true}}, std::nullopt, kUnknownReceiptText},
        ReceiptCase{"text_answer", "ok", std::nullopt, kUnknownReceiptText}),
    [](const auto& info) { return info.param.name; });

TEST(CuaTarget, ValidOnlyForARealProcessAndWindow) {
  auto target = [](const Json& pid, const Json& id) { return computer::cua_target({{"pid", pid}, {"window", {{"id", id}}}}); };
  EXPECT_EQ(target(42, 77), (computer::CuaTarget{42, 77}));
  EXPECT_EQ(target(2147483647, 1), (computer::CuaTarget{2147483647, 1}));
  for (auto [pid, id] : {std::pair<Json, Json>{0, 77}, {2147483648LL, 77}, {-1, 77}, {42, 0}, {42, -3}, {42.5, 77},
                         {"42", 77}, {42, nullptr}})
    EXPECT_FALSE(target(pid, id)) << pid << " " << id;
}

}  // namespace
}  // namespace talvi
