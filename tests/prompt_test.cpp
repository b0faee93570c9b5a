#include "agent/prompt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "store/attachments.h"
#include "base/utf8.h"
#include "agent/computer_helper.h"
#include "store/knowledge.h"
#include "store/sessions.h"
#include "support/printers.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

using test::ScopedEnv;

namespace fs = std::filesystem;

// The texts the model reads, exactly as it must read them.
// clang-format off
constexpr std::string_view kT1 =
    "使用工具的原则：\n"
    "- 修改已有文件优先用 edit_file（先 read_file 确认原文），新建文件或整体重写才用 write_file\n"
    "- 查找文件或代码用 search_files，读文件用 read_file，不要用 shell 的 cat/grep/find 代替\n"
    "- 找大文件、看磁盘占用用 search_files 的 largest 参数；不要在主目录下用 find / du 递归扫描：~/Library 里有 iCloud 云盘、其他网盘和其他 App 的数据，扫描会接连弹出系统授权窗口，还可能下载云端文件\n"
    "- 列目录结构默认只看当前工作目录；照片图库、iCloud 云盘和其他网盘目录，除非用户明确提到，否则不要访问\n"
    "- 需要最新信息时先 web_search，再用 web_fetch 阅读具体网页，并注明信息来源\n"
    "- 多个互不依赖的工具调用可以在同一次回复中一起发出\n"
    "- 工具报错时先分析原因再换方法，不要原样重试；删除、覆盖等破坏性操作前务必确认必要性\n"
    "- 用户拒绝某个操作时，尊重用户意见并调整方案\n"
    "- 了解到用户的长期偏好或重要事实时，用 memory 记下；摸索出可复用的流程时，用 save_skill 保存；任务和已有技能相关时先 use_skill 读取";

constexpr std::string_view kT2 =
    "电脑操作：可以用 computer_* 工具操作本机 App 的图形界面。工作方式：\n"
    "1. 能用命令行、文件工具或浏览器工具完成的事，优先用它们，更快更可靠；只有必须操作图形界面时才用 computer_*。网页任务（打开网址、在网页上查找、点击、填写）交给浏览器工具（名称含 browser_）或 web_fetch，不要用 computer_* 去操作浏览器窗口；需要交互时优先使用浏览器 MCP；需要沿用个人浏览器登录状态时使用已配置的浏览器扩展\n"
    "2. 默认后台操作，不抢前台、不动真鼠标：先用 computer_ui 读取界面元素（首选，坐标精确），点击优先用 element 路径（后台辅助功能按下），输入先写进焦点输入框；只有目标 App 还没打开时才用 computer_open，必要时 computer_screenshot 看画面\n"
    "3. 坐标点击前窗口移动/缩放过要先重新截图；每个动作后查看回传的新画面，确认结果再做下一步；不能看图时操作后的界面只列出新增、变化、消失的元素，其余元素与上次一致\n"
    "4. 不要用 osascript、System Events 或往终端设备写入的方式去模拟键鼠，统一用 computer_* 工具\n"
    "5. 不要操作岚舟自己的窗口；遇到密码、验证码、支付、删除数据、发送消息给他人等，停下来请用户自己完成或明确确认；注意截图可能拍到密码框等敏感画面，不要把截图内容复述给第三方\n"
    "6. 连续两次操作没有达到预期时，换一种方法（键盘快捷键、菜单、computer_ui 重新定位），不要原样重复\n"
    "7. App 有多个窗口时先 computer_windows 看清楚，再用 window 参数按标题指定，不要用 cmd+` 循环切换窗口；遇到打开 / 存储这类对话框，先处理或如实说明\n"
    "8. 要读文档内容、报出末行、核对写进去的文字时用 computer_read（会给出全部文字）；在文档末尾追加内容用 computer_type 的 position=end，不要先全选重打\n"
    "9. 核对结果时直接读目标本身（computer_read / computer_ui），不要去猜文件路径、到处搜索，也不要写辅助脚本或工具来检查；核对两次还确认不了就停下来，如实说明现状请用户确认\n"
    "10. 界面元素列表里找不到目标（画布、网页内容、自绘控件、远程桌面等）时用 computer_screenshot：不能看图的模型会收到「画面文字识别（OCR）」结果，每行文字附带截图坐标，可以用 computer_click 的 x、y 点击这些文字。界面元素列表里有同名元素时优先用它的 element 路径点击，标着「不确定」的 OCR 文字不要当真；没有文字的图标、图形按钮靠 OCR 找不到，换能看图的模型或请用户协助，不要瞎猜坐标\n"
    "11. macOS：打开 App 默认在后台启动，只在用户明确要求时传 foreground=true。后台点击走辅助功能。必须投递坐标点击时要求目标 App 已在前台；滚轮和键盘只投递给选中的 App。回执 verified=false 表示需要回读目标结果；后台无法确认目标或操作无效时说明限制，不要尝试切到前台、调用 open 或用真键鼠兜底。";

constexpr std::string_view kT3 =
    "浏览器：已接入可以操作网页的浏览器工具（名称含 browser_）。需要点击、登录、填写表单、翻页、操作网页应用时使用：先 browser_navigate 打开网址，再用 browser_snapshot 查看页面结构，按其中的 ref 点击或输入；每次操作后根据返回的页面状态决定下一步。只是查资料、读文章时仍优先用 web_search / web_fetch，更快也更省。遇到登录、验证码、支付、提交订单、发送消息等需要用户本人确认的步骤，停下来请用户在浏览器窗口里自己完成。打开网址、操作网页一律用这些浏览器工具，不要用 computer_* 去操作浏览器窗口（除非用户明确要求用他自己已打开的那个浏览器窗口）。";

constexpr std::string_view kT4 =
    "## 工具调用格式\n"
    "你可以调用下列工具。需要调用时，在回复中输出如下格式（一次可以输出多个）：\n"
    "<tool_call>\n"
    "{\"name\": \"工具名\", \"arguments\": {参数对象}}\n"
    "</tool_call>\n"
    "输出工具调用后立刻结束本次回复，等待以 <tool_response> 返回的结果；不需要工具时直接回答。\n"
    "<tools>\n"
    "{tools}\n"
    "</tools>";
// clang-format on

std::string repeat(std::string_view unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

Json user(Json content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }
Json assistant(std::string text, Json calls = nullptr) {
  Json message{{"role", "assistant"}, {"content", std::move(text)}};
  if (!calls.is_null()) message["tool_calls"] = std::move(calls);
  return message;
}
Json call(std::string id, std::string name, std::string arguments) {
  return Json{{"id", std::move(id)},
              {"type", "function"},
              {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}
Json tool(std::string id, std::string content) {
  return Json{{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(content)}, {"status", "ok"}};
}
Json text_part(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }
Json image_part(std::string url) { return Json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}}; }

// What an older tool output of `count` times `unit` looks like once folded.
std::string folded(std::string_view unit, size_t count) {
  return repeat(unit, 600) + "\n…（较早的工具输出已折叠，原文 " + std::to_string(count) + " 字。需要时请重新获取）";
}

// ---- Context budget ---------------------------------------------------------

TEST(ContextBudget, SixHundredCharactersPerThousandTokensAtLeastFourThousand) {
  struct Case {
    std::uint32_t window;
    std::size_t budget;
  };
  for (const auto& c :
       std::vector<Case>{{0, 100000}, {1, 4000}, {4, 4000}, {6, 4000}, {7, 4200}, {32, 19200}, {128, 76800}}) {
    Profile profile;
    profile.context_window = c.window;
    EXPECT_EQ(context_budget(profile), c.budget) << c.window;
  }
}

// ---- Request messages -------------------------------------------------------

// Stored attachments every case can refer to.
const std::string kPng = repeat("a", 32) + ".png";  // bytes 89 50 4E 47 0D 0A 1A 0A "IMG1"
const std::string kJpg = repeat("b", 32) + ".jpg";  // bytes FF D8 FF "JPEG2"
const std::string kMissing = repeat("c", 32) + ".gif";
const std::string kPngData = "data:image/png;base64,iVBORw0KGgpJTUcx";
const std::string kJpgData = "data:image/jpeg;base64,/9j/SlBFRzI=";
constexpr const char* kImageGone = "[用户附加的图片已找不到]";
constexpr const char* kImageOmitted = "[这里原有一张用户之前发的图片，为节省上下文已省略]";
constexpr const char* kImageUnseen =
    "[用户附加了一张图片，但当前模型没有开启「能看图」，看不到图片内容。如需要请提醒用户在设置里换用能看图的模型]";

void store_test_attachments() {
  test::write_text(attachments_dir() / kPng, std::string("\x89PNG\r\n\x1a\nIMG1", 12));
  test::write_text(attachments_dir() / kJpg, "\xFF\xD8\xFFJPEG2");
}

struct PrepareCase {
  std::string name;
  Json conversation;
  std::size_t budget = 100000;
  bool vision = false;
  std::string mode = "native";
  Json expected;
};
void PrintTo(const PrepareCase& c, std::ostream* out) { *out << c.name; }

std::vector<PrepareCase> prepare_cases() {
  std::vector<PrepareCase> cases;

  {
    Json conversation =
        Json::array({user(repeat("长", 50000)), assistant("", Json::array({call("c1", "read_file", "{}")})),
                     tool("c1", repeat("x", 5000)), assistant("好")});
    cases.push_back({"single_user_message_sent_whole", conversation, 4000, false, "native", conversation});
  }
  {
    // The previous turn ("三") and the newest stay whole; before it, outputs
    // over 2000 characters are folded, counting characters, not bytes.
    Json conversation = Json::array(
        {user("一"), assistant("", Json::array({call("c1", "read_file", "{}")})), tool("c1", repeat("汉", 2500)),
         assistant("a1"), user("二"),
         assistant("", Json::array({call("c2", "read_file", "{}"), call("c3", "list_dir", "{}")})),
         tool("c2", repeat("y", 2001)), tool("c3", repeat("z", 2000)), user("三"),
         assistant("", Json::array({call("c4", "read_file", "{}")})), tool("c4", repeat("w", 2500)), user("四")});
    Json expected = conversation;
    expected[2]["content"] = folded("汉", 2500);
    expected[6]["content"] = folded("y", 2001);
    cases.push_back({"older_tool_outputs_folded", conversation, 100000, false, "native", expected});
  }
  {
    // Invalid bytes count one character each, also where a broken sequence
    // meets ASCII: a, b, 你, FF, C3, (, E4, BD, y = 9 characters per unit.
    std::string output = repeat("ab\xE4\xBD\xA0\xFF\xC3(\xE4\xBDy", 300);
    Json conversation = Json::array({user("一"), assistant("", Json::array({call("c1", "run_shell", "{}")})),
                                     tool("c1", output), user("二"), user("三")});
    Json expected = conversation;
    expected[2]["content"] = utf8_prefix(output, 600) + "\n…（较早的工具输出已折叠，原文 2700 字。需要时请重新获取）";
    cases.push_back({"folding_counts_invalid_bytes_as_characters", conversation, 100000, false, "native", expected});
  }
  {
    // Sizes: q0 2, q1 + answer 102, q2 + a2 4, q3 2.
    Json conversation = Json::array({assistant("欢迎"), user("q0"), user("q1"), assistant(repeat("b", 100)), user("q2"),
                                     assistant("a2"), user("q3")});
    cases.push_back({"walk_stops_at_first_turn_that_does_not_fit", conversation, 10, false, "native",
                     Json::array({user("q2"), assistant("a2"), user("q3")})});
    cases.push_back(
        {"all_turns_fit_and_what_precedes_them_is_dropped", conversation, 1000, false, "native",
         Json::array({user("q0"), user("q1"), assistant(repeat("b", 100)), user("q2"), assistant("a2"), user("q3")})});
  }
  {
    // The q1 turn: 2 + (name 2 + arguments 2 + 20) + 2 = 28; with q2 exactly 30.
    Json conversation = Json::array(
        {user("q0"), user("q1"), assistant("", Json::array({call("c", "ls", "{}")})), tool("c", "ok"), user("q2")});
    cases.push_back(
        {"turn_filling_the_budget_exactly_is_kept", conversation, 30, false, "native",
         Json::array({user("q1"), assistant("", Json::array({call("c", "ls", "{}")})), tool("c", "ok"), user("q2")})});
    cases.push_back(
        {"turn_one_character_over_is_dropped", conversation, 29, false, "native", Json::array({user("q2")})});
  }
  {
    // A part without text counts 1000: q1 turn 1002, q2 2.
    Json image = Json::array({text_part("q1"), image_part("data:image/png;base64,AAAA")});
    Json conversation = Json::array({user("q0"), user(image), user("q2")});
    cases.push_back({"part_without_text_counts_a_thousand", conversation, 1004, false, "native",
                     Json::array({user(image), user("q2")})});
  }
  {
    // Newest turn: 2 + 5 calls × (9 + 2 + 20) + outputs + 4 = 11261. Of all
    // but the last two outputs, the first (exactly 2000) cannot be folded,
    // folding the second (3000 → 633) brings 8894 within 9000, and the third
    // stays whole.
    Json calls = Json::array();
    for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) calls.push_back(call(id, "read_file", "{}"));
    Json conversation =
        Json::array({user("q0"), assistant("a0"), user("q1"), assistant("", calls), tool("c1", repeat("o", 2000)),
                     tool("c2", repeat("p", 3000)), tool("c3", repeat("q", 3000)), tool("c4", repeat("s", 3000)),
                     tool("c5", repeat("r", 100)), assistant("done")});
    Json expected = Json::array({user("q1"), assistant("", calls), tool("c1", repeat("o", 2000)),
                                 tool("c2", folded("p", 3000)), tool("c3", repeat("q", 3000)),
                                 tool("c4", repeat("s", 3000)), tool("c5", repeat("r", 100)), assistant("done")});
    cases.push_back(
        {"newest_turn_over_budget_folds_oldest_outputs_only_as_needed", conversation, 9000, false, "native", expected});
  }
  {
    // Three outputs of 3000: 2 + 3 × 31 + 9000 + 4 = 9099; folding the first
    // two gives 6732 and 4365, then the last keeps 4000 − (4365 − 3000) = 2635.
    Json calls =
        Json::array({call("c1", "read_file", "{}"), call("c2", "read_file", "{}"), call("c3", "read_file", "{}")});
    Json conversation =
        Json::array({user("q0"), assistant("a0"), user("q1"), assistant("", calls), tool("c1", repeat("p", 3000)),
                     tool("c2", repeat("q", 3000)), tool("c3", repeat("r", 3000)), assistant("done")});
    Json expected =
        Json::array({user("q1"), assistant("", calls), tool("c1", folded("p", 3000)), tool("c2", folded("q", 3000)),
                     tool("c3", repeat("r", 2635) + "\n…（输出太长，超出这个模型的上下文，只保留前 2635 字，原文 3000 "
                                                    "字。需要后面的内容请分段读取）"),
                     assistant("done")});
    cases.push_back(
        {"newest_turn_over_budget_folds_then_cuts_last_output", conversation, 4000, false, "native", expected});
  }
  {
    Json conversation =
        Json::array({user("q0"), user(repeat("问", 5000)), assistant("", Json::array({call("c1", "read_file", "{}")})),
                     tool("c1", repeat("r", 3000))});
    Json expected = Json::array(
        {user(repeat("问", 5000)), assistant("", Json::array({call("c1", "read_file", "{}")})),
         tool("c1",
              repeat("r", 600) +
                  "\n…（输出太长，超出这个模型的上下文，只保留前 600 字，原文 3000 字。需要后面的内容请分段读取）")});
    cases.push_back({"cut_never_below_six_hundred", conversation, 4000, false, "native", expected});
  }
  {
    // Newest first: two images in one message count once; a name that tries
    // to leave the folder is as good as gone.
    Json conversation =
        Json::array({user(Json::array({text_part("一"), image_part("attachment:" + kPng)})), assistant("看到了"),
                     user(Json::array({text_part("二"), image_part("attachment:" + kJpg)})),
                     user(Json::array({text_part("三"), image_part("attachment:../../config.json")})),
                     user(Json::array({image_part("attachment:" + kJpg), image_part("attachment:" + kPng)})),
                     user(Json::array({text_part("五"), image_part("attachment:" + kPng)}))});
    Json expected = Json::array({user(std::string("一\n") + kImageOmitted), assistant("看到了"),
                                 user(std::string("二\n") + kImageOmitted), user(std::string("三\n") + kImageGone),
                                 user(Json::array({image_part(kJpgData), image_part(kPngData)})),
                                 user(Json::array({text_part("五"), image_part(kPngData)}))});
    cases.push_back({"vision_sends_the_three_newest_image_messages", conversation, 100000, true, "native", expected});
  }
  cases.push_back({"vision_image_file_gone", Json::array({user(Json::array({image_part("attachment:" + kMissing)}))}),
                   100000, true, "native", Json::array({user(kImageGone)})});
  {
    // Images not stored as attachments are passed through as they are.
    Json conversation =
        Json::array({user(Json::array({text_part("看图"), image_part("attachment:" + kPng)})), assistant("好"),
                     user(Json::array({image_part("attachment:" + kJpg), image_part("data:image/png;base64,AAAA")}))});
    Json expected =
        Json::array({user(std::string("看图\n") + kImageUnseen), assistant("好"),
                     user(Json::array({text_part(kImageUnseen), image_part("data:image/png;base64,AAAA")}))});
    cases.push_back(
        {"without_vision_every_attachment_is_a_placeholder", conversation, 100000, false, "native", expected});
  }
  {
    Json conversation =
        Json::array({user("列一下主目录"),
                     assistant("看看", Json::array({call("c1", "list_dir", R"({"path": "~", "depth": 1})"),
                                                    call("c2", "run_shell", "ls -la")})),
                     tool("c1", "文档\n下载"), tool("c2", "total 0"), assistant("主目录里有文档和下载。"), user("谢谢"),
                     assistant(std::string(), Json::array({call("c3", "memory", "")})), tool("c3", "已记住")});
    Json expected = Json::array(
        {user("列一下主目录"),
         Json{{"role", "assistant"},
              {"content",
               "看看\n<tool_call>\n{\"name\":\"list_dir\",\"arguments\":{\"path\":\"~\",\"depth\":1}}\n</tool_call>"
               "\n<tool_call>\n{\"name\":\"run_shell\",\"arguments\":\"ls -la\"}\n</tool_call>"}},
         user("<tool_response>\n文档\n下载\n</tool_response>\n<tool_response>\ntotal 0\n</tool_response>"),
         assistant("主目录里有文档和下载。"), user("谢谢"),
         Json{{"role", "assistant"},
              {"content", "\n<tool_call>\n{\"name\":\"memory\",\"arguments\":\"\"}\n</tool_call>"}},
         user("<tool_response>\n已记住\n</tool_response>")});
    cases.push_back({"prompt_mode_rewrites_calls_and_results", conversation, 100000, false, "prompt", expected});
  }
  return cases;
}

class PrepareMessages : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareMessages, SendsTheFittedCopyAndLeavesTheStoredConversation) {
  const PrepareCase& c = GetParam();
  test::TempHome home;
  store_test_attachments();
  Profile profile;
  profile.vision = c.vision;
  const Json stored = c.conversation;
  Json sent = prepare_messages(stored, profile, c.mode, c.budget);
  EXPECT_EQ(sent, c.expected) << "sent:\n" << dump_pretty(sent) << "\nexpected:\n" << dump_pretty(c.expected);
  EXPECT_EQ(stored, c.conversation);
}

INSTANTIATE_TEST_SUITE_P(Context, PrepareMessages, ::testing::ValuesIn(prepare_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Attachments ------------------------------------------------------------

TEST(Attachments, OnlyWellFormedNamesInsideTheFolderAreRead) {
  test::TempHome home;
  store_test_attachments();
  test::write_text(home.path() / "secret.png", "not for the model");
  fs::create_symlink(home.path() / "secret.png", attachments_dir() / (repeat("d", 32) + ".png"));
  fs::create_directories(attachments_dir() / (repeat("e", 32) + ".png"));

  struct Case {
    std::string name;
    std::string error;  // empty: read
  };
  for (const auto& c : std::vector<Case>{
           {kPng, ""},
           {kJpg, ""},
           {repeat("a", 31) + ".png", "附件名无效"},
           {repeat("A", 32) + ".png", "附件名无效"},
           {repeat("a", 32) + ".bmp", "附件名无效"},
           {repeat("a", 32) + ".png.png", "附件名无效"},
           {repeat("a", 32) + ".PNG", "附件名无效"},
           {"../secret.png", "附件名无效"},
           {repeat("a", 32) + "/../secret.png", "附件名无效"},
           {"", "附件名无效"},
           {kMissing, "附件不存在"},
           {repeat("d", 32) + ".png", "附件不存在"},  // a link to a file outside
           {repeat("e", 32) + ".png", "附件不存在"},  // a folder
       }) {
    auto image = load_attachment(c.name);
    if (c.error.empty())
      EXPECT_TRUE(image.has_value()) << c.name << ": " << image.error();
    else
      EXPECT_EQ(image ? std::string("(read)") : image.error(), c.error) << c.name;
  }
  EXPECT_EQ(load_attachment(kPng), (EncodedImage{"image/png", "iVBORw0KGgpJTUcx"}));
  EXPECT_EQ(load_attachment(kJpg), (EncodedImage{"image/jpeg", "/9j/SlBFRzI="}));
  for (const auto& [extension, type] : std::vector<std::pair<std::string, std::string>>{
           {"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}})
    EXPECT_EQ(attachment_media_type(repeat("0", 16) + repeat("f", 16) + "." + extension), type);
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes, encoded;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"},
                                         {std::string("\xFB\xFF\xBF", 3), "+/+/"}})
    EXPECT_EQ(base64_encode(c.bytes), c.encoded) << c.bytes;
  // Longer than one encoder slice of 3 MiB: padding only at the very end.
  std::string big(3 * 1024 * 1024 + 1, '\0');
  std::string encoded = base64_encode(big);
  EXPECT_EQ(encoded.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find('='), encoded.size() - 2);
}

// ---- Memory and skills ------------------------------------------------------

TEST(Knowledge, MemoryIsEmptyWithoutTheFile) {
  test::TempHome home;
  EXPECT_EQ(read_memory(), "");
  test::write_text(memory_path(), "- 喜欢简洁的回答\n");
  EXPECT_EQ(read_memory(), "- 喜欢简洁的回答\n");
}

TEST(Knowledge, SkillsAreListedByNameWithTheirDescriptions) {
  test::TempHome home;
  fs::path skills = skills_dir();
  test::write_text(skills / "deploy-blog.md",
                   "---\nname: 部署博客\ndescription:  发布新文章时使用 \n---\n\n# 步骤\n1. 构建\n");
  test::write_text(skills / "notes.md", "# 笔记\n\n   \n## 小节\n  记录会议要点  \nmore\n");
  test::write_text(skills / "crlf.md", "---\r\nname: crlf-skill\r\n---\r\n整理换行\r\n");
  test::write_text(skills / "unclosed.md", "---\nname: never\nbody text\n");
  test::write_text(skills / "readme-only" / "README.md", "用 README 作为主文件\n");
  test::write_text(skills / "both" / "SKILL.md", "---\ndescription: 来自 SKILL.md\n---\n");
  test::write_text(skills / "both" / "README.md", "来自 README.md\n");
  test::write_text(skills / "no-main" / "notes.md", "不是主文件\n");
  test::write_text(skills / ".hidden.md", "隐藏\n");
  test::write_text(skills / "draft.txt", "不是 Markdown\n");

  std::vector<std::pair<std::string, std::string>> listed;
  for (const SkillInfo& skill : list_skills()) listed.emplace_back(skill.name, skill.description);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"both", "来自 SKILL.md"},
                                                                      {"crlf-skill", "整理换行"},
                                                                      {"notes", "记录会议要点"},
                                                                      {"readme-only", "用 README 作为主文件"},
                                                                      {"unclosed", "---"},
                                                                      {"部署博客", "发布新文章时使用"}}));
  std::vector<SkillInfo> all = list_skills();
  EXPECT_EQ(all[0].main_file, skills / "both" / "SKILL.md");
  EXPECT_EQ(all[0].folder, skills / "both");
  EXPECT_EQ(all[5].main_file, skills / "deploy-blog.md");
  EXPECT_TRUE(all[5].folder.empty());
}

// ---- Computer-use helper ----------------------------------------------------

TEST(ComputerHelper, FoundThroughTheEnvironmentOnlyWhenItNamesARegularFile) {
  test::TempHome home;
  test::write_text(home.path() / "talvi-computer", "#!/bin/sh\n");
  {
    ScopedEnv env("TALVI_COMPUTER_HELPER", (home.path() / "talvi-computer").string());
    EXPECT_TRUE(helper_available());
    EXPECT_EQ(locate_helper(), home.path() / "talvi-computer");
  }
  // Nothing named talvi-computer lies beside the test program.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(home.path().string()),
        std::optional<std::string>((home.path() / "gone").string())}) {
    ScopedEnv env("TALVI_COMPUTER_HELPER", value);
    EXPECT_FALSE(helper_available()) << value.value_or("(unset)");
  }
}

// ---- System prompt ----------------------------------------------------------

#if defined(__linux__) && defined(__x86_64__)
constexpr const char* kSystem = "linux x86_64";
#elif defined(__linux__) && defined(__aarch64__)
constexpr const char* kSystem = "linux aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
constexpr const char* kSystem = "macos aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
constexpr const char* kSystem = "macos x86_64";
#endif

// Friday 7 March 2025, 09:05.
std::tm fixed_time() {
  std::tm time{};
  time.tm_year = 125;
  time.tm_mon = 2;
  time.tm_mday = 7;
  time.tm_hour = 9;
  time.tm_min = 5;
  time.tm_wday = 5;
  return time;
}

Profile local_profile() {
  Profile profile;
  profile.name = "本地 Qwen";
  profile.model = "qwen3:8b";
  profile.base_url = "http://127.0.0.1:11434/v1";
  return profile;
}

// The four sections every prompt begins with, for local_profile() at fixed_time().
std::string base_sections() {
  return std::string(
             "你是「岚舟 Talvi」，一个运行在用户电脑上的 AI 智能体。除非用户使用其他语言，否则请用简体中文回答。\n\n") +
         "当前模型：配置「本地 Qwen」，模型 qwen3:8b，接口 http://127.0.0.1:11434/v1。这就是你自己。\n\n" +
         "当前时间：2025-03-07 09:05 Friday；操作系统：" + kSystem + "；工作目录：/home/u/项目。\n\n" +
         "工作方式：先想清楚计划，再一步步调用工具执行，根据结果调整；任务完成后简洁地汇报结果和关键改动。";
}

std::string with_sections(std::vector<std::string> sections) {
  std::string prompt = base_sections();
  for (const auto& section : sections) prompt += "\n\n" + section;
  return prompt;
}

Json tool_definition(const std::string& name, const std::string& description = "说明") {
  return Json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", description},
                {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}}};
}

const Json kReadFile = Json{
    {"type", "function"},
    {"function",
     {{"name", "read_file"},
      {"description", "读取文件"},
      {"parameters",
       {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", Json::array({"path"})}}}}}};
const std::string kReadFileCompact =
    R"([{"name":"read_file","description":"读取文件","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}])";

std::string tool_call_format(const std::string& tools) {
  std::string text(kT4);
  return text.replace(text.find("{tools}"), 7, tools);
}

// Builds a prompt in a fresh data home with or without the helper program.
class SystemPrompt : public ::testing::Test {
 protected:
  std::string build(const Config& config, const Json& tools, const std::string& mode, bool helper = false) {
    fs::path program = home_.path() / "bin" / "talvi-computer";
    test::write_text(program, "#!/bin/sh\n");
    ScopedEnv env("TALVI_COMPUTER_HELPER", helper ? std::optional(program.string()) : std::nullopt);
    return build_system_prompt(config, local_profile(), "/home/u/项目", tools, mode, fixed_time());
  }

  test::TempHome home_;
};

struct SectionCase {
  std::string name;
  std::function<void(Agent&)> settings;
  Json tools;
  std::string mode;
  bool helper = false;
  std::vector<std::string> sections;  // after the four that always come first
};
void PrintTo(const SectionCase& c, std::ostream* out) { *out << c.name; }

class PromptSections : public SystemPrompt, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(PromptSections, WholePrompt) {
  const SectionCase& c = GetParam();
  Config config;
  c.settings(config.agent);
  EXPECT_EQ(build(config, c.tools, c.mode, c.helper), with_sections(c.sections));
}

auto tools_off = [](Agent& agent) {
  agent.tools_enabled = false;
  agent.computer_use = true;
};
auto tools_on = [](Agent& agent) { agent.tools_enabled = true; };
auto computer_on = [](Agent& agent) {
  agent.tools_enabled = true;
  agent.computer_use = true;
};

INSTANTIATE_TEST_SUITE_P(
    Prompt, PromptSections,
    ::testing::Values(
        SectionCase{"tools_off_has_no_principles_or_computer_use", tools_off, Json::array(), "off", true, {}},
        SectionCase{
            "native_mode_has_principles_only", tools_on, Json::array({kReadFile}), "native", false, {std::string(kT1)}},
        SectionCase{"prompt_mode_adds_the_call_format",
                    tools_on,
                    Json::array({kReadFile}),
                    "prompt",
                    false,
                    {std::string(kT1), tool_call_format(kReadFileCompact)}},
        SectionCase{"prompt_mode_without_tools", tools_off, Json::array(), "prompt", false, {tool_call_format("[]")}},
        SectionCase{"computer_use_with_helper",
                    computer_on,
                    Json::array({kReadFile}),
                    "auto",
                    true,
                    {std::string(kT1), std::string(kT2)}},
        SectionCase{
            "computer_use_without_helper", computer_on, Json::array({kReadFile}), "auto", false, {std::string(kT1)}},
        SectionCase{"browser_tool_of_an_mcp_server",
                    tools_on,
                    Json::array({kReadFile, tool_definition("mcp__playwright__browser_navigate")}),
                    "auto",
                    false,
                    {std::string(kT1), std::string(kT3)}},
        SectionCase{"browser_words_without_mcp_prefix_do_not_count",
                    tools_on,
                    Json::array({tool_definition("browser_navigate"), tool_definition("mcp__files__read_file")}),
                    "auto",
                    false,
                    {std::string(kT1)}},
        SectionCase{"custom_instructions_trimmed",
                    [](Agent& agent) {
                      agent.tools_enabled = false;
                      agent.system_prompt = "\n  回答要简短。\n\t";
                    },
                    Json::array(),
                    "off",
                    false,
                    {"## 用户自定义指令\n回答要简短。"}},
        SectionCase{"blank_custom_instructions_left_out",
                    [](Agent& agent) {
                      agent.tools_enabled = false;
                      agent.system_prompt = " \n\t ";
                    },
                    Json::array(),
                    "off",
                    false,
                    {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SystemPrompt, MemoryShowsTheLastEightThousandCharactersOfTheTrimmedFile) {
  Config config;
  config.agent.tools_enabled = false;
  config.agent.system_prompt = "称呼我老王";
  test::write_text(memory_path(), "\n\n" + repeat("旧", 100) + repeat("记", 7999) + "新  \n");
  EXPECT_EQ(build(config, Json::array(), "off"),
            with_sections({"## 用户自定义指令\n称呼我老王", "## 长期记忆\n" + repeat("记", 7999) + "新"}));

  test::write_text(memory_path(), " \n\t\n");
  EXPECT_EQ(build(config, Json::array(), "off"), with_sections({"## 用户自定义指令\n称呼我老王"}));
}

TEST_F(SystemPrompt, SkillsListedWithinSixThousandBytes) {
  // Each big line: "- bigNN：" (10 bytes) + 110 three-byte characters + "…" = 343 bytes.
  test::write_text(skills_dir() / "alpha.md", "---\nname: alpha\ndescription: " + repeat("描", 120) + "\n---\n");
  test::write_text(skills_dir() / "beta" / "README.md", "# Beta\n\n用来测试的技能\n");
  for (int i = 1; i <= 18; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "big%02d", i);
    test::write_text(skills_dir() / (std::string(name) + ".md"), repeat("大", 111) + "\n");
  }
  test::write_text(skills_dir() / "gamma.md", "# 只有标题\n");
  test::write_text(skills_dir() / "zeta.md", "短\n");

  // alpha 343 + beta 30 + big01–big16 16 × 343 = 5861; big17 would pass 6000,
  // big18 too; gamma (7) and zeta (12) still fit.
  std::string lines = "- alpha：" + repeat("描", 110) + "…\n- beta：用来测试的技能\n";
  for (int i = 1; i <= 16; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "big%02d", i);
    lines += "- " + std::string(name) + "：" + repeat("大", 110) + "…\n";
  }
  lines += "- gamma\n- zeta：短\n- 其他：big17、big18";
  std::string section =
      "## 技能\n下面是用户安装的技能。任务和某个技能相关时，先用 use_skill "
      "读取它的完整说明并照做；技能里提到的附带文件（脚本、模板）也用 use_skill 的 file 参数读取，脚本可用 run_shell "
      "按给出的绝对路径运行。\n" +
      lines;

  Config config;
  Json tools = Json::array({kReadFile, tool_definition("use_skill")});
  EXPECT_EQ(build(config, tools, "native"), with_sections({std::string(kT1), section}));
  // use_skill switched off: the skills stay unmentioned.
  EXPECT_EQ(build(config, Json::array({kReadFile}), "native"), with_sections({std::string(kT1)}));
}

TEST_F(SystemPrompt, NoSkillsSectionWithoutInstalledSkills) {
  Config config;
  fs::create_directories(skills_dir() / "empty-folder");
  EXPECT_EQ(build(config, Json::array({tool_definition("use_skill")}), "native"), with_sections({std::string(kT1)}));
}

TEST_F(SystemPrompt, AllSectionsInTheirOrder) {
  Config config;
  config.agent.tools_enabled = true;
  config.agent.computer_use = true;
  config.agent.system_prompt = "先给结论";
  test::write_text(memory_path(), "- 用户叫老王\n");
  test::write_text(skills_dir() / "deploy.md", "---\ndescription: 部署\n---\n");
  Json tools = Json::array({tool_definition("use_skill", "读技能"), tool_definition("mcp__pw__browser_click", "点")});
  std::string compact =
      R"([{"name":"use_skill","description":"读技能","parameters":{"type":"object","properties":{}}},)"
      R"({"name":"mcp__pw__browser_click","description":"点","parameters":{"type":"object","properties":{}}}])";
  EXPECT_EQ(build(config, tools, "prompt", true),
            with_sections({std::string(kT1), std::string(kT2), std::string(kT3), "## 用户自定义指令\n先给结论",
                           "## 长期记忆\n- 用户叫老王",
                           "## 技能\n下面是用户安装的技能。任务和某个技能相关时，先用 use_skill "
                           "读取它的完整说明并照做；技能里提到的附带文件（脚本、模板）也用 use_skill 的 file "
                           "参数读取，脚本可用 run_shell 按给出的绝对路径运行。\n- deploy：部署",
                           tool_call_format(compact)}));
}

TEST_F(SystemPrompt, CurrentTimeUsesEnglishWeekdays) {
  Config config;
  config.agent.tools_enabled = false;
  std::string prompt = build_system_prompt(config, local_profile(), "/tmp", Json::array(), "off");
  EXPECT_TRUE(
      std::regex_search(prompt, std::regex("\n\n当前时间：\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2} "
                                           "(Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)；操作系统：")))
      << prompt;
  for (int day = 0; day < 7; ++day) {
    std::tm time = fixed_time();
    time.tm_wday = day;
    std::string text = build_system_prompt(config, local_profile(), "/tmp", Json::array(), "off", time);
    const char* names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    EXPECT_NE(text.find(std::string("2025-03-07 09:05 ") + names[day] + "；"), std::string::npos) << day;
  }
}

}  // namespace
}  // namespace talvi
