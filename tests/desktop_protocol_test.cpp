// The pipe protocol of talvi-desktop without GTK: command lines, the tray
// menu's JSON, line splitting, outgoing lines and the navigation rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../desktop/protocol.h"

namespace talvi::desktop {
namespace {

using Kind = MenuItem::Kind;

struct CommandCase {
  std::string line;
  Command command;
};

TEST(DesktopCommand, ReadsTheWordBeforeTheFirstSpace) {
  const std::vector<CommandCase> cases = {
      {"show", {CommandKind::kShow, ""}},
      {"show talvi-1234_TIME5678", {CommandKind::kShow, "talvi-1234_TIME5678"}},
      {"menu {\"title\":\"a b\"}", {CommandKind::kMenu, "{\"title\":\"a b\"}"}},
      {"eval document.title = 'x y'", {CommandKind::kEval, "document.title = 'x y'"}},
      {"eval", {CommandKind::kEval, ""}},
      {"quit", {CommandKind::kQuit, ""}},
      {"quit now", {CommandKind::kQuit, ""}},
      {"", {CommandKind::kUnknown, ""}},
      {"shown", {CommandKind::kUnknown, ""}},
      {"SHOW", {CommandKind::kUnknown, ""}},
      {" show", {CommandKind::kUnknown, ""}},
      {"show\tx", {CommandKind::kUnknown, ""}},
      {"hide", {CommandKind::kUnknown, ""}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_command(c.line), c.command);
  }
}

TEST(DesktopMenu, ReadsEveryKindOfItemAsWritten) {
  const std::string json = R"({"title":"岚舟 Talvi\n模型：gpt_4\n代理：直连","items":[
      {"id":"open","label":"打开岚舟"},
      {"separator":true},
      {"label":"模型","items":[
          {"id":"model:a_b","label":"a_b","check":true,"checked":true},
          {"id":"model:c","label":"c","check":true,"checked":false},
          {"label":"更多","items":[{"id":"model:d","label":"d","check":true}]}]},
      {"id":"mode:x","label":"X","check":false,"checked":true},
      {"id":"quit","label":"退出岚舟","extra":1}]})";
  MenuModel expected;
  expected.title = "岚舟 Talvi\n模型：gpt_4\n代理：直连";
  expected.items = {
      {Kind::kAction, "open", "打开岚舟", false, {}},
      {Kind::kSeparator, "", "", false, {}},
      {Kind::kSubmenu, "", "模型", false,
       {{Kind::kCheck, "model:a_b", "a_b", true, {}},
        {Kind::kCheck, "model:c", "c", false, {}},
        {Kind::kSubmenu, "", "更多", false, {{Kind::kCheck, "model:d", "d", false, {}}}}}},
      // Without "check": true, "checked" means nothing.
      {Kind::kAction, "mode:x", "X", false, {}},
      {Kind::kAction, "quit", "退出岚舟", false, {}},
  };
  auto menu = parse_menu(json);
  ASSERT_TRUE(menu.has_value()) << menu.error();
  EXPECT_EQ(*menu, expected);
}

TEST(DesktopMenu, TitleAndItemsMayBeLeftOut) {
  auto menu = parse_menu("{}");
  ASSERT_TRUE(menu.has_value()) << menu.error();
  EXPECT_EQ(*menu, MenuModel{});
}

TEST(DesktopMenu, RefusesMalformedMenusWithTheReason) {
  auto nested = [](int depth) {
    std::string json = R"({"items":[)";
    for (int i = 0; i < depth; ++i) json += R"({"label":"s","items":[)";
    json += R"({"id":"x","label":"x"})";
    for (int i = 0; i < depth; ++i) json += "]}";
    return json + "]}";
  };
  ASSERT_TRUE(parse_menu(nested(kMaxMenuDepth)).has_value());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"items\":[", "菜单不是有效的 JSON"},
      {"", "菜单不是有效的 JSON"},
      {"[]", "菜单不是 JSON 对象"},
      {R"({"items":{}})", "菜单的 items 不是数组"},
      {R"({"items":["open"]})", "菜单项不是对象"},
      {R"({"items":[{"id":"open"}]})", "菜单项缺少 label"},
      {R"({"items":[{"id":"open","label":7}]})", "菜单项缺少 label"},
      {R"({"items":[{"label":"打开岚舟"}]})", "菜单项「打开岚舟」缺少 id"},
      {R"({"items":[{"id":"","label":"打开岚舟"}]})", "菜单项「打开岚舟」缺少 id"},
      {R"({"items":[{"label":"模型","items":[{"label":"a"}]}]})", "菜单项「a」缺少 id"},
      {R"({"items":[{"label":"模型","items":"a"}]})", "菜单的 items 不是数组"},
      {nested(kMaxMenuDepth + 1), "菜单嵌套过深"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    auto menu = parse_menu(json);
    ASSERT_FALSE(menu.has_value());
    EXPECT_EQ(menu.error(), error);
  }
}

TEST(DesktopMenu, DefaultMenuOpensAndQuits) {
  std::vector<std::string> ids;
  for (const MenuItem& item : default_menu().items)
    if (!item.id.empty()) ids.push_back(item.id + "=" + item.label);
  EXPECT_EQ(ids, (std::vector<std::string>{"open=打开岚舟", "quit=退出岚舟"}));
}

TEST(DesktopLines, OutgoingTextStaysOnOneLine) {
  EXPECT_EQ(event_line("model:a b"), "event model:a b\n");
  EXPECT_EQ(event_line("node:x\ny\rz"), "event node:x y z\n");
  EXPECT_EQ(warning_line("⚠ 无法创建菜单栏图标：libx.so: cannot open\nshared object"),
            "warning ⚠ 无法创建菜单栏图标：libx.so: cannot open shared object\n");
}

struct SplitCase {
  std::string name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
};

class DesktopSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DesktopSplit, SameLinesHoweverTheBytesArrive) {
  const SplitCase& c = GetParam();
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (const std::string& piece : c.pieces) splitter.feed(piece, lines);
  EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, DesktopSplit,
    ::testing::Values(SplitCase{"whole_lines", {"show\nquit\n"}, {"show", "quit"}},
                      SplitCase{"split_word", {"sh", "ow", "\n"}, {"show"}},
                      SplitCase{"crlf", {"show\r\n", "quit\r", "\n"}, {"show", "quit"}},
                      SplitCase{"utf8_split", {"eval '\xE5\xB2", "\x9A'\n"}, {"eval '岚'"}},
                      SplitCase{"empty_lines", {"\n\nquit\n"}, {"", "", "quit"}},
                      SplitCase{"unfinished_line_waits", {"show\nqui"}, {"show"}},
                      SplitCase{"nothing", {"", ""}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(DesktopSplitLimit, DropsAnOverlongLineWholeAndKeepsTheNext) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  const std::string block(LineSplitter::kMaxLineBytes / 4, 'a');
  // Exactly at the limit: kept.
  for (int i = 0; i < 4; ++i) splitter.feed(block, lines);
  splitter.feed("\n", lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLineBytes);
  lines.clear();
  // One byte over, arriving in pieces: nothing of it, then the next line.
  for (int i = 0; i < 4; ++i) splitter.feed(block, lines);
  splitter.feed("a", lines);
  splitter.feed(block, lines);
  splitter.feed("\nquit\n", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"quit"}));
}

TEST(DesktopNavigation, StaysOnlyWithinThePagesOrigin) {
  const std::string page = "http://127.0.0.1:8080/";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/settings?x=1#y", true},
      {"HTTP://127.0.0.1:8080", true},
      {"http://127.0.0.1:08080/", true},
      {"http://user:pw@127.0.0.1:8080/", true},
      {"http://127.0.0.1:8081/", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:8080/", false},
      {"http://localhost:8080/", false},
      {"http://127.0.0.1:8080@example.com/", false},
      {"http://example.com/?u=http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080.example.com/", false},
      {"blob:http://127.0.0.1:8080/3f2a-11", true},
      {"blob:http://example.com/3f2a-11", false},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:config", false},
      {"data:text/html,<p>x</p>", true},
      {"mailto:a@example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/relative", false},
      {"", false},
  };
  for (const auto& [target, stays] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(stays_in_window(page, target), stays);
  }
  // Default ports and bracketed IPv6 hosts.
  EXPECT_TRUE(stays_in_window("http://example.com/", "http://EXAMPLE.com:80/a"));
  EXPECT_TRUE(stays_in_window("https://example.com/", "https://example.com:443/"));
  EXPECT_TRUE(stays_in_window("http://[::1]:9000/", "http://[::1]:9000/x"));
  EXPECT_FALSE(stays_in_window("http://[::1]:9000/", "http://[::1]:9001/x"));
}

}  // namespace
}  // namespace talvi::desktop
