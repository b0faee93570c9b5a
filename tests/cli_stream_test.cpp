// The command-line agents without a process: their command lines and
// scripts, the reading of their output streams, and how the items of a run
// become events and conversation messages.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/utf8.h"
#include "cli_agent/runner.h"
#include "cli_agent/stream.h"
#include "cli_agent/turn.h"
#include "support/printers.h"
#include "support/recording_sink.h"

namespace talvi {

// Found by gtest through the item's namespace.
void PrintTo(const StreamItem& item, std::ostream* out) {
  *out << "{kind " << static_cast<int>(item.kind) << ", text " << ::testing::PrintToString(item.text) << ", id "
       << item.id << ", name " << item.name << ", args " << item.arguments.dump() << ", ok " << item.ok << "}";
}

namespace {

Profile agent(std::string cli, std::string permission, std::string model = "") {
  Profile profile;
  profile.id = "p1";
  profile.kind = "cli";
  profile.cli = std::move(cli);
  profile.permission = std::move(permission);
  profile.model = std::move(model);
  return profile;
}

struct CommandCase {
  std::string name;
  Profile profile;
  std::optional<std::string> resume;
  std::vector<std::string> rules;
  std::string expected;
};

class CommandLines : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLines, AreTheAgentsWordsEachQuoted) {
  const auto& c = GetParam();
  EXPECT_EQ(agent_command_text(c.profile, c.resume, c.rules), c.expected);
}

Profile with_command(Profile profile, std::string command) {
  profile.command = std::move(command);
  return profile;
}

INSTANTIATE_TEST_SUITE_P(
    Agents, CommandLines,
    ::testing::Values(
        CommandCase{"claude_read", agent("claude", "read"), {}, {},
                    "'claude' '-p' '--output-format' 'stream-json' '--verbose' '--include-partial-messages' "
                    "'--permission-mode' 'default'"},
        CommandCase{"claude_edit_model_rules_resume", agent("claude", "edit", "opus"), "s-1", {"Bash(ls -la)", "Read"},
                    "'claude' '-p' '--output-format' 'stream-json' '--verbose' '--include-partial-messages' "
                    "'--permission-mode' 'acceptEdits' '--model' 'opus' '--allowedTools' 'Bash(ls -la)' 'Read' "
                    "'--resume' 's-1'"},
        CommandCase{"claude_full", agent("claude", "full"), {}, {},
                    "'claude' '-p' '--output-format' 'stream-json' '--verbose' '--include-partial-messages' "
                    "'--dangerously-skip-permissions'"},
        // Values from the agent's own output that look like options never
        // reach its command line.
        CommandCase{"claude_option_like_values", agent("claude", "read"), "--help", {"-rf", "Bash(it's)"},
                    "'claude' '-p' '--output-format' 'stream-json' '--verbose' '--include-partial-messages' "
                    "'--permission-mode' 'default' '--allowedTools' 'Bash(it'\\''s)'"},
        CommandCase{"unknown_agent_reads_as_claude", with_command(agent("other", "read"), "  /opt/my claude  "), {}, {},
                    "'/opt/my claude' '-p' '--output-format' 'stream-json' '--verbose' '--include-partial-messages' "
                    "'--permission-mode' 'default'"},
        CommandCase{"codex_read", agent("codex", "read"), {}, {"Bash(x)"},
                    "'codex' 'exec' '--json' '--skip-git-repo-check' '-c' 'sandbox_mode=\"read-only\"' '-'"},
        CommandCase{"codex_edit_model", agent("codex", "edit", "gpt-5"), {}, {},
                    "'codex' 'exec' '--json' '--skip-git-repo-check' '-c' 'sandbox_mode=\"workspace-write\"' '-m' "
                    "'gpt-5' '-'"},
        CommandCase{"codex_full_resume", agent("codex", "full", "o3"), "th-9", {},
                    "'codex' 'exec' 'resume' '--json' '--skip-git-repo-check' '-c' "
                    "'sandbox_mode=\"danger-full-access\"' '-m' 'o3' 'th-9' '-'"},
        CommandCase{"gemini_read", agent("gemini", "read"), {}, {},
                    "'gemini' '--output-format' 'stream-json' '--approval-mode' 'default'"},
        CommandCase{"gemini_edit_model_resume", agent("gemini", "edit", "gemini-2.5-pro"), "g1", {},
                    "'gemini' '--output-format' 'stream-json' '--approval-mode' 'auto_edit' '-m' 'gemini-2.5-pro' "
                    "'--resume' 'g1'"},
        CommandCase{"gemini_full", agent("gemini", "full"), {}, {},
                    "'gemini' '--output-format' 'stream-json' '--approval-mode' 'yolo'"},
        CommandCase{"agy_read", agent("agy", "read"), {}, {},
                    "'agy' '--output-format' 'stream-json' '-p='\"$(cat \"$f\")\"''"},
        CommandCase{"agy_edit_model_resume", agent("agy", "edit", "m1"), "c-7", {},
                    "'agy' '--output-format' 'stream-json' '--mode' 'accept-edits' '--model' 'm1' '--conversation' "
                    "'c-7' '-p='\"$(cat \"$f\")\"''"},
        CommandCase{"agy_full", agent("agy", "full"), {}, {},
                    "'agy' '--output-format' 'stream-json' '--dangerously-skip-permissions' '-p='\"$(cat \"$f\")\"''"}),
    [](const auto& info) { return info.param.name; });

struct WorkdirCase {
  std::string name;
  std::string workdir;
  std::string first_line;  // "" when the script does not change directory
};

class ScriptWorkdirs : public ::testing::TestWithParam<WorkdirCase> {};

TEST_P(ScriptWorkdirs, StartTheScript) {
  Profile profile = agent("claude", "read");
  profile.workdir = GetParam().workdir;
  std::string script = run_script(profile, "你好", std::nullopt, {});
  std::string first = script.substr(0, script.find('\n'));
  if (GetParam().first_line.empty()) {
    EXPECT_TRUE(first.starts_with("f=$(mktemp ")) << first;
  } else {
    EXPECT_EQ(first, GetParam().first_line);
  }
  // The same first line for the short commands.
  std::string short_script = short_command_script(profile, {"claude", "--version"});
  EXPECT_EQ(short_script.substr(0, short_script.find('\n')),
            GetParam().first_line.empty() ? "exec 'claude' '--version' </dev/null" : GetParam().first_line);
}

INSTANTIATE_TEST_SUITE_P(
    Dirs, ScriptWorkdirs,
    ::testing::Values(
        WorkdirCase{"blank", "  ", ""},
        WorkdirCase{"home", "~",
                    "cd \"$HOME\" 2>/dev/null || { printf '%s\\n' '{\"type\":\"talvi_error\",\"message\":\"找不到工作目录 "
                    "~\"}'; exit 3; }"},
        WorkdirCase{"under_home", "~/x y",
                    "cd \"$HOME\"/'x y' 2>/dev/null || { printf '%s\\n' "
                    "'{\"type\":\"talvi_error\",\"message\":\"找不到工作目录 ~/x y\"}'; exit 3; }"},
        WorkdirCase{"absolute_with_quotes", "/srv/it's \"q\"",
                    "cd '/srv/it'\\''s \"q\"' 2>/dev/null || { printf '%s\\n' "
                    "'{\"type\":\"talvi_error\",\"message\":\"找不到工作目录 /srv/it'\\''s \\\"q\\\"\"}'; exit 3; }"}),
    [](const auto& info) { return info.param.name; });

TEST(RunScript, CarriesThePromptOnlyAsBase64AndCleansUp) {
  Profile profile = agent("codex", "read");
  std::string prompt = "it's $(touch /tmp/x) `id`\n第二行";
  std::string script = run_script(profile, prompt, std::nullopt, {});
  EXPECT_EQ(script.find("touch"), std::string::npos);
  EXPECT_EQ(script.find("第二行"), std::string::npos);
  EXPECT_NE(script.find("printf %s 'aXQncyAkKHRvdWNoIC90bXAveCkgYGlkYArnrKzkuozooYw=' | base64 -d >\"$f\" 2>/dev/null || "
                        "printf %s 'aXQncyAkKHRvdWNoIC90bXAveCkgYGlkYArnrKzkuozooYw=' | base64 -D >\"$f\"\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("'codex' 'exec' '--json' '--skip-git-repo-check' '-c' 'sandbox_mode=\"read-only\"' '-' <\"$f\" &\n"),
            std::string::npos);
  EXPECT_TRUE(script.ends_with("wait $p; st=$?\nkill $w 2>/dev/null; rm -f \"$f\"; exit $st\n")) << script;
  EXPECT_NE(script.find("trap 'rm -f \"$f\"; exit 143' TERM\n"), std::string::npos);
}

// --- stream parsing ---------------------------------------------------------

using Kind = StreamItem::Kind;

StreamItem simple(Kind kind, std::string text = {}) {
  StreamItem item;
  item.kind = kind;
  item.text = std::move(text);
  return item;
}
StreamItem started(std::string id, std::string name, Json arguments) {
  StreamItem item;
  item.kind = Kind::kToolStarted;
  item.id = std::move(id);
  item.name = std::move(name);
  item.arguments = std::move(arguments);
  return item;
}
StreamItem finished(std::string id, std::string output, bool ok) {
  StreamItem item;
  item.kind = Kind::kToolFinished;
  item.id = std::move(id);
  item.text = std::move(output);
  item.ok = ok;
  return item;
}

std::vector<StreamItem> parse_lines(const std::string& cli, const std::vector<std::string>& lines) {
  StreamParser parser(cli);
  std::vector<StreamItem> items;
  for (const auto& line : lines) parser.parse(line, items);
  return items;
}

TEST(StreamParser, ReadsCodexItems) {
  auto items = parse_lines(
      "codex",
      {R"({"type":"thread.started","thread_id":"th-1"})", "not json at all", "[1,2]",
       R"({"type":"item.started","item":{"id":"i1","type":"command_execution","command":"make","status":"in_progress"}})",
       R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","command":"make","aggregated_output":"boom","exit_code":2,"status":"failed"}})",
       R"({"type":"item.completed","item":{"id":"i2","type":"agent_message","text":"  first  "}})",
       R"({"type":"item.completed","item":{"id":"i3","type":"agent_message","text":"   "}})",
       R"({"type":"item.completed","item":{"id":"i4","type":"agent_message","text":"second"}})",
       R"({"type":"item.completed","item":{"id":"i5","type":"reasoning","text":"thinking"}})",
       R"({"type":"item.completed","item":{"id":"i6","type":"file_change","changes":[{"path":"a.c","kind":"update"},{"path":"b.c","kind":"add"}],"status":"completed"}})",
       R"({"type":"item.completed","item":{"id":"i7","type":"mcp_tool_call","server":"fs","tool":"read","arguments":{"p":1},"result":{"content":[{"type":"text","text":"data"}]},"error":{"message":"late"},"status":"failed"}})",
       R"({"type":"item.completed","item":{"id":"i8","type":"web_search","query":"天气"}})",
       R"({"type":"item.completed","item":{"id":"i9","type":"todo_list","items":[]}})",
       R"({"type":"item.completed","item":{"id":"i10","type":"error","message":"小问题"}})",
       R"({"type":"error","message":"重连中"})", R"({"type":"turn.completed","usage":{}})",
       R"({"type":"turn.failed","error":{}})"});
  std::vector<StreamItem> expected = {
      simple(Kind::kSession, "th-1"),
      started("i1", "shell", {{"command", "make"}}),
      finished("i1", "boom\n[退出码 2]", false),
      simple(Kind::kText, "first"),
      simple(Kind::kText, "\n\nsecond"),
      simple(Kind::kReasoning, "thinking\n"),
      started("i6", "edit_file", {{"changes", Json::parse(R"([{"path":"a.c","kind":"update"},{"path":"b.c","kind":"add"}])")}}),
      finished("i6", "update a.c\nadd b.c", true),
      started("i7", "mcp:fs/read", {{"p", 1}}),
      finished("i7", "data\nlate", false),
      started("i8", "web_search", {{"query", "天气"}}),
      finished("i8", "", true),
      simple(Kind::kNotice, "小问题"),
      simple(Kind::kNotice, "重连中"),
      simple(Kind::kFinished),
      simple(Kind::kError, "运行失败"),
  };
  EXPECT_EQ(items, expected);
}

TEST(StreamParser, ReadsClaudeLinesAndSkipsSubAgents) {
  auto items = parse_lines(
      "claude",
      {R"({"type":"system","subtype":"init","session_id":"s-1","tools":[]})",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}},"parent_tool_use_id":null})",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"你好"}}})",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"sub"}},"parent_tool_use_id":"toolu_9"})",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"你好"},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}]}})",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_2","name":"Read","input":{}}]},"parent_tool_use_id":"toolu_1"})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"a\nb"}],"is_error":true}]}})",
       R"({"type":"result","subtype":"success","is_error":false,"session_id":"s-2","permission_denials":[{"tool_name":"Bash","tool_input":{"command":"rm x"}}]})",
       R"({"type":"result","subtype":"error_max_turns","session_id":"s-2","result":"too long"})",
       R"({"type":"talvi_error","message":"找不到工作目录 /x"})"});
  StreamItem denials = simple(Kind::kDenials);
  denials.arguments = Json::parse(R"([{"tool_name":"Bash","tool_input":{"command":"rm x"}}])");
  std::vector<StreamItem> expected = {
      simple(Kind::kSession, "s-1"),
      simple(Kind::kReasoning, "hm"),
      simple(Kind::kText, "你好"),
      started("toolu_1", "Bash", {{"command", "ls"}}),
      finished("toolu_1", "a\nb", false),
      simple(Kind::kSession, "s-2"),
      denials,
      simple(Kind::kFinished),
      simple(Kind::kSession, "s-2"),
      simple(Kind::kError, "too long"),
      simple(Kind::kError, "找不到工作目录 /x"),
  };
  EXPECT_EQ(items, expected);
}

TEST(StreamParser, ReadsGeminiAndAntigravityLines) {
  auto gemini = parse_lines(
      "gemini",
      {R"({"type":"init","session_id":"g-1","model":"x"})", R"({"type":"message","role":"user","content":"hi"})",
       R"({"type":"message","role":"assistant","content":"答","delta":true})",
       R"({"type":"tool_use","tool_name":"read_file","tool_id":"t1","parameters":{"path":"a"}})",
       R"({"type":"tool_result","tool_id":"t1","status":"error","error":{"message":"denied"}})",
       R"({"type":"tool_use","tool_id":"t2"})", R"({"type":"tool_result","tool_id":"t2","status":"success","output":"ok"})",
       R"({"type":"error","message":"warn"})", R"({"type":"result","status":"error","error":{"message":"quota"}})",
       R"({"type":"result","status":"success"})"});
  std::vector<StreamItem> gemini_expected = {
      simple(Kind::kSession, "g-1"),          simple(Kind::kText, "答"),
      started("t1", "read_file", {{"path", "a"}}), finished("t1", "denied", false),
      started("t2", "tool", Json::object()),  finished("t2", "ok", true),
      simple(Kind::kNotice, "warn"),          simple(Kind::kError, "quota"),
      simple(Kind::kFinished),
  };
  EXPECT_EQ(gemini, gemini_expected);

  auto agy = parse_lines(
      "agy",
      {R"({"type":"init","conversation_id":"c-1"})",
       R"({"type":"step_update","step_update":{"step_type":"agent_response","thinking_delta":"想","text_delta":""}})",
       R"({"type":"step_update","step_update":{"step_type":"agent_response","text_delta":"好"}})",
       R"({"type":"step_update","step_update":{"step_type":"tool","step_index":3,"tool_info":{"name":"run"},"parameters":{"c":"ls"},"state":"RUNNING"}})",
       R"({"type":"step_update","step_update":{"step_type":"tool","step_index":3,"state":"DONE","output":"out"}})",
       R"({"type":"step_update","step_update":{"step_type":"tool","step_index":4,"tool_name":"edit","state":"CANCELLED","error":{"message":"no"}}})",
       R"({"type":"result","conversation_id":"c-2","status":"SUCCESS","denied_actions":["写文件 a","执行 rm"]})",
       R"({"type":"result","status":"FAILED","error":{"message":"Authentication required"}})"});
  std::vector<StreamItem> agy_expected = {
      simple(Kind::kSession, "c-1"),
      simple(Kind::kReasoning, "想"),
      simple(Kind::kText, "好"),
      started("agy3", "run", {{"c", "ls"}}),
      finished("agy3", "out", true),
      started("agy4", "edit", Json::object()),
      finished("agy4", "no", false),
      simple(Kind::kSession, "c-2"),
      simple(Kind::kNotice,
             "Antigravity 在当前权限下不能做这些操作：写文件 a、执行 rm。需要的话到「设置 → 模型 → 这个 Antigravity」把权限改成「可改文件」或「完全放开」后再试"),
      simple(Kind::kFinished),
      simple(Kind::kError, "还没有在那台电脑上登录。请在那台电脑的终端里运行一次 agy，按提示用谷歌账号登录"),
  };
  EXPECT_EQ(agy, agy_expected);
}

// --- items to events and messages ---------------------------------------------

// The events with "ms" taken out (a duration), and tool ids made by the
// recorder checked for their form and replaced.
Json steady(Json events) {
  for (auto& event : events) {
    if (event["type"] == "tool_end") {
      EXPECT_TRUE(event["data"]["ms"].is_number_unsigned());
      event["data"].erase("ms");
    }
  }
  return events;
}

TEST(RunRecorder, TurnsItemsIntoEventsAndMessages) {
  Json messages = Json::array({{{"role", "user"}, {"content", "做事"}}});
  test::RecordingSink sink;
  RunRecorder recorder(messages, sink);
  for (const auto& item : {simple(Kind::kSession, "s-1"), simple(Kind::kText, "先看看"), simple(Kind::kReasoning, "嗯"),
                           started("t1", "Bash", {{"command", "ls"}}), finished("t1", "a", true),
                           finished("nobody", "x", true), simple(Kind::kNotice, "提示"), simple(Kind::kNotice, ""),
                           started("t2", "Read", Json::object()), simple(Kind::kText, "好了")})
    recorder.apply(StreamItem(item));
  recorder.finish(false);
  Json expected_events = Json::parse(R"([
    {"type":"delta","data":"先看看"},
    {"type":"reasoning","data":"嗯"},
    {"type":"tool_start","data":{"id":"t1","name":"Bash","args":"{\"command\":\"ls\"}"}},
    {"type":"tool_end","data":{"id":"t1","result":"a","status":"ok"}},
    {"type":"notice","data":"提示"},
    {"type":"tool_start","data":{"id":"t2","name":"Read","args":"{}"}},
    {"type":"delta","data":"好了"},
    {"type":"tool_end","data":{"id":"t2","result":"（没有返回结果）","status":"failed"}}
  ])");
  EXPECT_EQ(steady(sink.events), expected_events);
  Json expected_messages = Json::parse(R"([
    {"role":"user","content":"做事"},
    {"role":"assistant","content":"先看看","tool_calls":[{"id":"t1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}}]},
    {"role":"tool","tool_call_id":"t1","content":"a","status":"ok"},
    {"role":"assistant","content":"","tool_calls":[{"id":"t2","type":"function","function":{"name":"Read","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"t2","content":"（没有返回结果）","status":"failed"},
    {"role":"assistant","content":"好了"}
  ])");
  EXPECT_EQ(messages, expected_messages);
  EXPECT_EQ(recorder.session(), "s-1");
}

TEST(RunRecorder, MarksAStoppedRunAndMakesIdsForCallsWithout) {
  Json messages = Json::array();
  test::RecordingSink sink;
  RunRecorder recorder(messages, sink);
  recorder.apply(simple(Kind::kText, "写到一半"));
  recorder.apply(started("", "tool", Json::object()));
  recorder.apply(simple(Kind::kText, "又一半"));
  recorder.finish(true);
  std::string id = sink.events[1]["data"]["id"];
  EXPECT_TRUE(id.starts_with("cli_") && id.size() == 10) << id;
  EXPECT_EQ(sink.events[3]["data"]["result"], "（用户已停止）");
  EXPECT_EQ(messages.back(), Json({{"role", "assistant"}, {"content", "又一半\n\n（已停止）"}}));
}

TEST(RunRecorder, CutsLongToolOutputInTheMiddle) {
  Json messages = Json::array();
  test::RecordingSink sink;
  RunRecorder recorder(messages, sink);
  recorder.apply(started("t", "Bash", Json::object()));
  recorder.apply(finished("t", std::string(10000, 'a') + std::string(15000, 'b'), true));
  std::string result = sink.events[1]["data"]["result"];
  EXPECT_TRUE(result.starts_with(std::string(10000, 'a') + "\n…[已省略 5000 字符]…\n"));
  EXPECT_EQ(result.size(), 20000 + std::string("\n…[已省略 5000 字符]…\n").size());
}

// --- prompt ---------------------------------------------------------------

TEST(TranscriptPrompt, KeepsTheNewestMessagesThatFit) {
  Json messages = Json::array();
  EXPECT_EQ(transcript_prompt(Json::array({{{"role", "user"}, {"content", "只有这条"}}}), "只有这条"), "只有这条");
  messages.push_back({{"role", "user"}, {"content", std::string(3000, 'x')}});  // cut to 1500, then does not fit
  messages.push_back({{"role", "assistant"}, {"content", std::string(2000, 'y')}});
  messages.push_back({{"role", "tool"}, {"content", "tool output"}});
  messages.push_back({{"role", "assistant"}, {"content", ""}});
  messages.push_back({{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "看图"}},
                                                                 {{"type", "image_url"}, {"image_url", {{"url", "x"}}}}})}});
  messages.push_back({{"role", "assistant"}, {"content", std::string(1490, 'z')}});
  messages.push_back({{"role", "user"}, {"content", std::string(1490, 'w')}});
  messages.push_back({{"role", "user"}, {"content", "新问题"}});
  std::string prompt = transcript_prompt(messages, "新问题");
  std::string y_cut = middle_cut(std::string(2000, 'y'), 1500);
  std::string expected = "（以下是此前对话的摘录，供参考）\n助手：" + y_cut + "\n\n用户：看图\n\n助手：" + std::string(1490, 'z') +
                         "\n\n用户：" + std::string(1490, 'w') + "\n\n（以下是新消息）\n新问题";
  EXPECT_EQ(prompt, expected);
}

TEST(ModelErrors, NeedModelAndAPhrase) {
  for (const char* text : {"Model 'x' not recognized", "unknown model: x", "The model gpt-9 does not exist",
                           "model not found", "invalid model name", "model is not supported", "Model not available"})
    EXPECT_TRUE(is_model_error(text)) << text;
  for (const char* text : {"session not found: abc", "file does not exist", "unknown option --x", "模型不可用"})
    EXPECT_FALSE(is_model_error(text)) << text;
}

}  // namespace
}  // namespace talvi
