// The helper's pure pieces: the command line, choosing the app and the
// window, the answer line, texts, roles and coordinates.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "args.h"
#include "choose.h"
#include "geometry.h"
#include "keys.h"
#include "output.h"
#include "roles.h"
#include "text.h"

namespace talvi_computer {
namespace {

using nlohmann::json;

TEST(HelperArgs, OptionsFlagsAndPositionals) {
  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
  };
  std::vector<Case> cases = {
      // A value option takes the next argument even when it starts with "--".
      {{"click", "--x", "--y", "10"}, {{"x", "--y"}}, {"10"}},
      // A flag takes the next argument when it does not start with "--".
      {{"open", "--foreground", "TextEdit"}, {{"foreground", "TextEdit"}}, {}},
      {{"open", "--foreground", "--app", "便笺"}, {{"foreground", "1"}, {"app", "便笺"}}, {}},
      {{"ui", "便笺", "--query"}, {{"query", ""}}, {"便笺"}},
      {{"ui", "--window", "0", "--window", "1"}, {{"window", "1"}}, {}},
      {{"screenshot", "a", "b", "--ocr"}, {{"ocr", "1"}}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    Args args = parse_args(c.arguments);
    EXPECT_EQ(args.command, c.arguments[0]);
    EXPECT_EQ(args.options, c.options) << c.arguments[1];
    EXPECT_EQ(args.positional, c.positional) << c.arguments[1];
  }
  Args flag_ate_name = parse_args({"open", "--foreground", "TextEdit"});
  EXPECT_EQ(flag_ate_name.app(), "");
  EXPECT_EQ(parse_args({"open", "Notes", "--app", "Mail"}).app(), "Mail");
  EXPECT_EQ(parse_args({"open", "Notes"}).app(), "Notes");
  EXPECT_FALSE(parse_args({"click", "--x", "--y", "10"}).number("x"));
}

TEST(HelperArgs, Numbers) {
  struct Case {
    std::string text;
    std::optional<double> number;
    std::optional<long long> integer;
  };
  std::vector<Case> cases = {
      {"12", 12, 12},     {"-3", -3, -3},      {"+4", 4, 4},
      {"2.5", 2.5, {}},   {"1e3", 1000, {}},   {"1e400", {}, {}},
      {"inf", {}, {}},    {"nan", {}, {}},     {" 5", {}, {}},
      {"5 ", {}, {}},     {"", {}, {}},        {"12px", {}, {}},
      {"+-1", {}, {}},    {"--1", {}, {}},     {"99999999999999999999", 1e20, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_number(c.text), c.number) << c.text;
    EXPECT_EQ(parse_integer(c.text), c.integer) << c.text;
  }
}

AppInfo app(std::string bundle, std::string name, std::vector<WinInfo> windows = {}) {
  AppInfo info;
  info.bundle_id = std::move(bundle);
  info.name = std::move(name);
  info.windows = std::move(windows);
  return info;
}

WinInfo window(std::uint32_t id, std::string title, bool on_screen = true) {
  return {id, std::move(title), {10, 20, 300, 200}, on_screen};
}

TEST(HelperChoose, LookupOrder) {
  std::vector<AppInfo> apps = {app("org.gnome.notes", "Mail"), app("com.example.mail", "Notes"),
                               app("local.talvi.testapp", "测试便笺"), app("local.other", "测试工具")};
  auto found = [&](const std::string& name) -> std::string {
    AppLookup lookup = lookup_app(apps, name);
    if (auto* one = std::get_if<AppFound>(&lookup)) return apps[one->index].name;
    if (auto* many = std::get_if<AppAmbiguous>(&lookup)) return "ambiguous:" + join(many->names, ",");
    return "none";
  };
  // The bundle id of one wins over the name of another.
  EXPECT_EQ(found("COM.EXAMPLE.MAIL"), "Notes");
  EXPECT_EQ(found("mail"), "Mail");
  EXPECT_EQ(found("便笺"), "测试便笺");
  EXPECT_EQ(found("测试"), "ambiguous:测试便笺,测试工具");
  EXPECT_EQ(found("gnome"), "Mail");  // names first, then bundle ids
  EXPECT_EQ(found("nothing"), "none");

  EXPECT_EQ(require_app(apps, "", Purpose::kLook).error(), "缺少 app 参数（App 名称或 bundle id）");
  EXPECT_EQ(require_app(apps, "nothing", Purpose::kLook).error(),
            "没有找到正在运行的「nothing」。正在运行的 App：Mail、Notes、测试便笺、测试工具。如果还没打开，先用 "
            "computer_open 启动它");
  EXPECT_EQ(require_app(apps, "测试", Purpose::kLook).error(),
            "「测试」匹配到多个正在运行的 App：测试便笺、测试工具。请写完整名称或 bundle id");
  std::vector<AppInfo> own = {app(kOwnBundleId, "岚舟")};
  EXPECT_TRUE(require_app(own, "岚舟", Purpose::kLook));
  EXPECT_EQ(require_app(own, "岚舟", Purpose::kAct).error(), "不能操作岚舟自己的窗口");
}

TEST(HelperChoose, TargetWindow) {
  AppInfo notes = app("n", "便笺", {window(7, "主窗口"), window(8, "", false), window(9, "主窗口 副本")});
  struct Case {
    std::vector<std::string> arguments;
    std::string result;  // the window id, or the error
  };
  std::vector<Case> cases = {
      {{}, "7"},
      {{"--window", "1"}, "9"},
      {{"--window", "+0"}, "7"},
      {{"--window", "3"}, "「便笺」只有 2 个可见窗口"},
      {{"--window", "-1"}, "「便笺」只有 2 个可见窗口"},
      {{"--window", " 主窗口 "}, "7"},  // exact title first
      {{"--window", "副本"}, "9"},
      {{"--window", "窗口 副"}, "9"},
      {{"--window", "MISSING"}, "「便笺」没有标题包含「MISSING」的窗口。现有窗口：0：主窗口；1：主窗口 副本"},
      {{"--shot-id", "9"}, "9"},
      {{"--shot-id", "8"}, "之前读取的目标窗口已关闭或移出当前桌面，请重新读取窗口"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"ui"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    auto chosen = target_window(notes, parse_args(arguments));
    EXPECT_EQ(chosen ? std::to_string(chosen->id) : chosen.error(), c.result) << join(c.arguments, " ");
  }
  AppInfo twins = app("t", "双", {window(1, "文档 1"), window(2, "文档 2")});
  EXPECT_EQ(target_window(twins, parse_args({"ui", "--window", "文档"})).error(),
            "标题包含「文档」的窗口有 2 个，请写得更具体。现有窗口：0：文档 1；1：文档 2");
  EXPECT_EQ(target_window(app("h", "藏", {window(1, "x", false)}), parse_args({"ui"})).error(),
            "「藏」的窗口不在当前屏幕上（可能被最小化或在其他桌面）。先用 computer_open 激活它");
  EXPECT_EQ(target_window(app("e", "空"), parse_args({"ui", "--window", "x"})).error(),
            "「空」没有标题包含「x」的窗口。现有窗口：无");
  EXPECT_EQ(target_window(app("e", "空"), parse_args({"ui"})).error(),
            "「空」没有打开的窗口。可以先用 computer_open 激活它，或用 computer_key 发送 cmd+n 新建窗口");
}

TEST(HelperChoose, ListTexts) {
  AppInfo notes = app("local.talvi.testapp", "测试便笺", {window(1, "主"), window(2, "", true)});
  notes.windows[1].bounds = {0, 0, 480.9, 320.2};
  EXPECT_EQ(apps_line(notes, true), "- 测试便笺（local.talvi.testapp） ← 当前在最前，可见窗口 2 个");
  AppInfo hidden = app("", "藏", {window(1, "x", false)});
  hidden.hidden = true;
  EXPECT_EQ(apps_line(hidden, false), "- 藏（无 bundle id）（已隐藏）");
  EXPECT_EQ(windows_text(notes), "「测试便笺」的可见窗口（0 = 最前面）：\n- 窗口 0：主，大小 300×200\n- 窗口 1：（无标题），大小 480×320");
  EXPECT_EQ(windows_text(hidden), "「藏」没有打开的窗口");
}

TEST(HelperOutput, AnswerLine) {
  RunState state;
  state.did_foreground = true;
  state.action_window = WinInfo{5, "t", {1, 2, 3, 4}, true};
  state.raised_pid = 42;
  state.previous_pid = 7;
  state.previous_name = "终端";
  json object = done_object(state, "好", {{"mode", "override"}, {"verified", true}});
  EXPECT_EQ(object, json::parse(R"({"ok":true,"text":"好","mode":"override","verified":true,
      "window":{"id":5,"x":1,"y":2,"w":3,"h":4},"raised_id":"42","raised_from":{"id":"7","name":"终端"}})"));
  EXPECT_EQ(done_object(RunState{}, "", json::object()), json::parse(R"({"ok":true,"text":"","mode":"background"})"));
  // One bad name must not cost the whole answer.
  std::string line = answer_line({{"ok", true}, {"text", std::string("a\xFF\xFE") + "b"}});
  EXPECT_EQ(line, "{\"ok\":true,\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"}\n");
  EXPECT_EQ(valid_utf8("x\xC3"), "x\xEF\xBF\xBD");
}

TEST(HelperText, CleanCutAndLines) {
  EXPECT_EQ(clean(" \t第一行\n第二行\t ", 60), "第一行 第二行");
  EXPECT_EQ(clean("一二三四五", 3), "一二三…");
  EXPECT_EQ(clean("一二三", 3), "一二三");
  EXPECT_EQ(cut("😀😀😀", 2), "😀😀");
  EXPECT_EQ(text_lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(text_lines(""), (std::vector<std::string>{}));
  EXPECT_EQ(last_non_empty_line({"一", " 二 ", "  ", ""}), "二");
}

TEST(HelperText, VisibleLines) {
  std::string text = "第1行\n第2行\n第3行\n第4行\n";  // 4 characters per line with the feed
  EXPECT_EQ(visible_lines(text, 4, 12), "可见第 2–3 行（共 4 行），首行「第2行」，末行「第3行」");
  // Ending just after a line feed does not count the next line.
  EXPECT_EQ(visible_lines(text, 0, 8), "可见第 1–2 行（共 4 行），首行「第1行」，末行「第2行」");
  EXPECT_EQ(visible_lines(text, 0, 16), "可见第 1–4 行（共 4 行），首行「第1行」，末行「第4行」");
  EXPECT_EQ(visible_lines(text, 0, 17), std::nullopt);
  EXPECT_EQ(visible_lines(text, 5, 3), std::nullopt);
}

TEST(HelperText, ComposedCharacterBeforeTheCaret) {
  struct Case {
    std::string text;
    std::size_t caret;
    std::size_t start;
  };
  std::vector<Case> cases = {
      {"abc", 3, 2},
      {"cafe\u0301", 5, 3},                     // e + combining acute
      {"a👍🏽", 3, 1},                          // emoji + skin tone
      {"x👨\u200D👩\u200D👧", 6, 1},            // a family joined by ZWJ
      {"❤\uFE0F", 2, 0},                       // variation selector
      {"🇨🇳🇯🇵", 4, 2},                          // two flags
      {"🇨🇳🇯🇵", 2, 0},
      {"中文", 1, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(composed_start(c.text, c.caret), c.start) << c.text;
}

TEST(HelperText, Paths) {
  EXPECT_EQ(parse_path("0"), std::vector<int>{});
  EXPECT_EQ(parse_path("0.3.1"), (std::vector<int>{3, 1}));
  for (const char* bad : {"", "1.2", "0.3a.1", "0..1", "0.-1", "0.1.", "x"}) EXPECT_EQ(parse_path(bad), std::nullopt) << bad;
}

TEST(HelperRoles, Mapping) {
  struct Case {
    std::string atspi;
    RoleTraits traits;
    std::string role;
  };
  std::vector<Case> cases = {
      {"push button", {}, "AXButton"},         {"push button menu", {}, "AXMenuButton"},
      {"menu", {}, "AXMenuButton"},            {"toggle button", {}, "AXCheckBox"},
      {"combo box", {.editable = true}, "AXComboBox"}, {"combo box", {}, "AXPopUpButton"},
      {"entry", {}, "AXTextField"},            {"entry", {.multi_line = true}, "AXTextArea"},
      {"text", {}, "AXTextArea"},              {"text", {.single_line = true}, "AXTextField"},
      {"password text", {}, "AXSecureTextField"}, {"terminal", {}, "AXTextArea"},
      {"radio menu item", {}, "AXMenuItem"},   {"spin button", {}, "AXIncrementor"},
      {"list item", {}, "AXRow"},              {"label", {}, "AXStaticText"},
      {"frame", {}, "AXWindow"},               {"radio button", {}, "AXRadioButton"},
      {"document web", {}, "AXWebArea"},       {"tool bar", {}, "AXToolBar"},
  };
  for (const Case& c : cases) EXPECT_EQ(ax_role(c.atspi, c.traits), c.role) << c.atspi;
  EXPECT_TRUE(is_interesting_role("AXRadioButton"));
  EXPECT_FALSE(is_interesting_role("AXWindow"));
  EXPECT_TRUE(is_quiet_role("AXStaticText"));
  EXPECT_FALSE(is_writable_role("AXSecureTextField"));
}

TEST(HelperGeometry, ScaleAndBounds) {
  Rect wide{100, 50, 2880, 900};
  EXPECT_EQ(scale_for(2880), 0.5);
  EXPECT_EQ(scale_for(800), 1);
  EXPECT_EQ(scale_for(0.5), 1);
  EXPECT_EQ(shot_size(wide).width, 1440);
  EXPECT_EQ(shot_size(wide).height, 450);
  Point point = to_screen({100, 50}, wide);
  EXPECT_EQ(point.x, 300);
  EXPECT_EQ(point.y, 150);
  Rect seen{10, 10, 500, 400};
  EXPECT_EQ(observed_bounds_error(seen, {12, 8, 502, 398}), std::nullopt);
  EXPECT_EQ(observed_bounds_error(seen, {13, 10, 500, 400}), "窗口在观测后移动或改变了大小，请先重新截图");
  EXPECT_EQ(observed_bounds_error(seen, {10, 10, 500, 403}), "窗口在观测后移动或改变了大小，请先重新截图");
}

TEST(HelperKeys, Combinations) {
  struct Case {
    std::string text;
    std::string keysym;  // empty: refused
    unsigned modifiers;
  };
  std::vector<Case> cases = {
      {"cmd+s", "s", kControl},          {"Cmd+Shift+S", "s", kControl | kShift},
      {"⌘+⇧+z", "z", kControl | kShift}, {"ctrl+alt+delete", "BackSpace", kControl | kAlt},
      {"option+f12", "F12", kAlt},       {"fn+left", "Left", 0},
      {" return ", "Return", 0},         {"enter", "KP_Enter", 0},
      {"pageup", "Prior", 0},            {"f19", "F19", 0},
      {"forwarddelete", "Delete", 0},    {"cmd+/", "slash", kControl},
      {"cmd+foo", "", 0},                {"hyper+a", "", 0},
      {"f20", "", 0},                    {"f0", "", 0},
      {"cmd+", "", 0},                   {"", "", 0},
  };
  for (const Case& c : cases) {
    std::optional<KeyCombo> combo = parse_combo(c.text);
    EXPECT_EQ(combo ? combo->keysym : "", c.keysym) << c.text;
    if (combo) {
      EXPECT_EQ(combo->modifiers, c.modifiers) << c.text;
    }
  }
  EXPECT_EQ(split_keys(" cmd+a , delete,, "), (std::vector<std::string>{"cmd+a", "delete"}));
  EXPECT_EQ(split_keys(","), std::vector<std::string>{});
  EXPECT_EQ(plan_modifier("⌥"), "option");
  EXPECT_EQ(plan_modifier("control"), "ctrl");
  EXPECT_EQ(plan_modifier("fn"), "");
}

}  // namespace
}  // namespace talvi_computer
