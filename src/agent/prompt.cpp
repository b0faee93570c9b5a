#include "agent/prompt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "store/attachments.h"
#include "base/utf8.h"
#include "agent/computer_helper.h"
#include "store/knowledge.h"

namespace talvi {

namespace {

// ---- System prompt ----------------------------------------------------------

// The system the program was built for, as the model should hear it.
#if defined(__APPLE__)
constexpr std::string_view kOsName = "macos";
#elif defined(__linux__)
constexpr std::string_view kOsName = "linux";
#elif defined(_WIN32)
constexpr std::string_view kOsName = "windows";
#elif defined(__FreeBSD__)
constexpr std::string_view kOsName = "freebsd";
#else
constexpr std::string_view kOsName = "unknown";
#endif

#if defined(__aarch64__) || defined(__arm64__) || defined(_M_ARM64)
constexpr std::string_view kArchName = "aarch64";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArchName = "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArchName = "x86";
#elif defined(__arm__)
constexpr std::string_view kArchName = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArchName = "riscv64";
#else
constexpr std::string_view kArchName = "unknown";
#endif

constexpr std::string_view kIdentity =
    "你是「岚舟 Talvi」，一个运行在用户电脑上的 AI 智能体。除非用户使用其他语言，否则请用简体中文回答。";
constexpr std::string_view kWorkingMethod =
    "工作方式：先想清楚计划，再一步步调用工具执行，根据结果调整；任务完成后简洁地汇报结果和关键改动。";
constexpr std::string_view kSkillsIntro =
    "## 技能\n下面是用户安装的技能。任务和某个技能相关时，先用 use_skill 读取它的完整说明并照做；技能里提到的附带文件"
    "（脚本、模板）也用 use_skill 的 file 参数读取，脚本可用 run_shell 按给出的绝对路径运行。\n";

// The sections the model reads about its tools, one source line per line of
// text; their wording is part of how the agent behaves, so they are compared
// whole by the tests.
// clang-format off
constexpr std::string_view kToolPrinciples =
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

constexpr std::string_view kComputerUse =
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

constexpr std::string_view kBrowser =
    "浏览器：已接入可以操作网页的浏览器工具（名称含 browser_）。需要点击、登录、填写表单、翻页、操作网页应用时使用：先 browser_navigate 打开网址，再用 browser_snapshot 查看页面结构，按其中的 ref 点击或输入；每次操作后根据返回的页面状态决定下一步。只是查资料、读文章时仍优先用 web_search / web_fetch，更快也更省。遇到登录、验证码、支付、提交订单、发送消息等需要用户本人确认的步骤，停下来请用户在浏览器窗口里自己完成。打开网址、操作网页一律用这些浏览器工具，不要用 computer_* 去操作浏览器窗口（除非用户明确要求用他自己已打开的那个浏览器窗口）。";

constexpr std::string_view kToolCallFormat =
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

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

constexpr size_t kMemoryShown = 8000;           // characters, the newest end of the file
constexpr size_t kSkillDescriptionShown = 110;  // characters
constexpr size_t kSkillLinesBytes = 6000;       // bytes of all listed skill lines together

// Weekday names do not follow the user's locale: the model reads English ones.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// "%Y-%m-%d %H:%M %A".
std::string format_local_time(const std::tm& time) {
  const char* weekday = time.tm_wday >= 0 && time.tm_wday < 7 ? kWeekdays[time.tm_wday] : "";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d %s", time.tm_year + 1900, time.tm_mon + 1,
                time.tm_mday, time.tm_hour, time.tm_min, weekday);
  return buffer;
}

// A tool definition's "function" object, or nothing when it has none.
const Json* function_of(const Json& tool) {
  if (!tool.is_object()) return nullptr;
  auto function = tool.find("function");
  return function != tool.end() && function->is_object() ? &*function : nullptr;
}

std::string_view tool_name(const Json& tool) {
  const Json* function = function_of(tool);
  if (!function) return {};
  auto name = function->find("name");
  return name != function->end() && name->is_string() ? std::string_view(name->get_ref<const std::string&>())
                                                      : std::string_view();
}

bool offers_tool(const Json& tools, std::string_view name) {
  if (!tools.is_array()) return false;
  return std::any_of(tools.begin(), tools.end(), [&](const Json& tool) { return tool_name(tool) == name; });
}

bool offers_browser(const Json& tools) {
  if (!tools.is_array()) return false;
  return std::any_of(tools.begin(), tools.end(), [](const Json& tool) {
    std::string_view name = tool_name(tool);
    return name.starts_with("mcp__") && name.find("browser_") != std::string_view::npos;
  });
}

// The tool list as the text protocol shows it: [{"name","description","parameters"}, …].
std::string compact_tools(const Json& tools) {
  Json functions = Json::array();
  if (tools.is_array()) {
    for (const Json& tool : tools) {
      const Json* function = function_of(tool);
      if (!function) continue;
      Json shown = Json::object();
      for (const char* key : {"name", "description", "parameters"}) {
        if (auto member = function->find(key); member != function->end()) shown[key] = *member;
      }
      functions.push_back(std::move(shown));
    }
  }
  return dump_compact(functions);
}

// The skills section, or "" when no skill is installed. Lines that would
// push the listing past its byte limit are replaced by a closing line of
// bare names, so every skill stays discoverable through use_skill.
std::string skills_section() {
  std::vector<SkillInfo> skills = list_skills();
  if (skills.empty()) return {};
  std::string lines;
  size_t total = 0;
  std::vector<std::string_view> others;
  for (const SkillInfo& skill : skills) {
    std::string line = "- " + skill.name;
    if (!skill.description.empty()) {
      line += "：";
      if (utf8_length(skill.description) > kSkillDescriptionShown)
        line += utf8_prefix(skill.description, kSkillDescriptionShown) + "…";
      else
        line += skill.description;
    }
    if (total + line.size() > kSkillLinesBytes) {
      others.push_back(skill.name);
      continue;
    }
    total += line.size();
    if (!lines.empty()) lines += '\n';
    lines += line;
  }
  if (!others.empty()) {
    if (!lines.empty()) lines += '\n';
    lines += "- 其他：";
    for (size_t i = 0; i < others.size(); ++i) {
      if (i > 0) lines += "、";
      lines += others[i];
    }
  }
  return std::string(kSkillsIntro) + lines;
}

// ---- Request messages -------------------------------------------------------

constexpr size_t kFoldAbove = 2000;      // characters of an older tool output before it is folded
constexpr size_t kFoldKeep = 600;        // characters a folded output keeps
constexpr size_t kCutKeepAtLeast = 600;  // characters the last tool output keeps however small the budget
constexpr size_t kPartWithoutText = 1000;
constexpr size_t kToolCallOverhead = 20;
constexpr size_t kImagesSent = 3;  // newest user messages whose images are sent as data

constexpr std::string_view kImageGone = "[用户附加的图片已找不到]";
constexpr std::string_view kImageOmitted = "[这里原有一张用户之前发的图片，为节省上下文已省略]";
constexpr std::string_view kImageUnseen =
    "[用户附加了一张图片，但当前模型没有开启「能看图」，看不到图片内容。如需要请提醒用户在设置里换用能看图的模型]";

// utf8_length, with runs of ASCII counted eight bytes at a time: every kept
// tool output is measured at every step, and command output is mostly ASCII.
// No character spans an ASCII byte (those are never continuation bytes), so
// the non-ASCII runs measured alone add up to exactly what utf8_length counts
// for the whole text, invalid bytes included.
size_t count_characters(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  size_t count = 0;
  size_t at = 0;
  const size_t size = text.size();
  while (at < size) {
    size_t run = at;
    while (run + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + run, 8);
      if (word & kHighBits) break;
      run += 8;
    }
    while (run < size && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    count += run - at;
    at = run;
    while (run < size && static_cast<unsigned char>(text[run]) >= 0x80) ++run;
    count += utf8_length(text.substr(at, run - at));
    at = run;
  }
  return count;
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto member = object.find(key);
  return member != object.end() ? &*member : nullptr;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

std::string_view role_of(const Json& message) {
  const std::string* role = string_member(message, "role");
  return role ? std::string_view(*role) : std::string_view();
}

std::string fold_note(size_t original) {
  return "\n…（较早的工具输出已折叠，原文 " + std::to_string(original) + " 字。需要时请重新获取）";
}

std::string cut_note(size_t keep, size_t original) {
  return "\n…（输出太长，超出这个模型的上下文，只保留前 " + std::to_string(keep) + " 字，原文 " +
         std::to_string(original) + " 字。需要后面的内容请分段读取）";
}

// Characters of a message's content: a text, or per part its "text" (1000
// for a part without one, such as an image).
size_t content_size(const Json* content) {
  if (!content) return 0;
  if (content->is_string()) return count_characters(content->get_ref<const std::string&>());
  size_t size = 0;
  if (content->is_array()) {
    for (const Json& part : *content) {
      const std::string* text = string_member(part, "text");
      size += text ? count_characters(*text) : kPartWithoutText;
    }
  }
  return size;
}

size_t tool_calls_size(const Json& message) {
  const Json* calls = find_member(message, "tool_calls");
  if (!calls || !calls->is_array()) return 0;
  size_t size = 0;
  for (const Json& call : *calls) {
    size += kToolCallOverhead;
    const Json* function = find_member(call, "function");
    if (!function) continue;
    if (const std::string* arguments = string_member(*function, "arguments")) size += count_characters(*arguments);
    if (const std::string* name = string_member(*function, "name")) size += count_characters(*name);
  }
  return size;
}

// How one stored message will be sent, worked out before anything is copied.
struct Plan {
  size_t size = 0;      // as counted against the budget, after folding
  size_t chars = 0;     // characters of a text content as it will be sent
  size_t original = 0;  // characters of the stored text content
  bool fold = false;    // an older tool output to be folded on copy
  bool text_content = false;
};

Plan plan_message(const Json& message, bool older_tool_output) {
  Plan plan;
  const Json* content = find_member(message, "content");
  if (content && content->is_string()) {
    plan.text_content = true;
    plan.original = plan.chars = count_characters(content->get_ref<const std::string&>());
    if (older_tool_output && plan.original > kFoldAbove) {
      plan.fold = true;
      plan.chars = kFoldKeep + utf8_length(fold_note(plan.original));
    }
    plan.size = plan.chars;
  } else {
    plan.size = content_size(content);
  }
  plan.size += tool_calls_size(message);
  return plan;
}

// A copy of `message` whose text content is replaced by `content`, without
// copying the stored text first.
Json copy_with_content(const Json& message, std::string content) {
  Json copy = Json::object();
  for (auto member = message.begin(); member != message.end(); ++member) {
    if (member.key() == "content")
      copy[member.key()] = std::move(content);
    else
      copy[member.key()] = member.value();
  }
  return copy;
}

std::string folded_text(const std::string& text, size_t original) {
  return utf8_prefix(text, kFoldKeep) + fold_note(original);
}

// A text content in one string: a text as is, the "text" of the parts joined
// with "\n", "" for anything else.
std::string content_text(const Json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get_ref<const std::string&>();
  std::string text;
  if (content->is_array()) {
    bool first = true;
    for (const Json& part : *content) {
      const std::string* part_text = string_member(part, "text");
      if (!part_text) continue;
      if (!first) text += '\n';
      text += *part_text;
      first = false;
    }
  }
  return text;
}

// The file name of an image part that refers to a stored attachment.
std::optional<std::string_view> attachment_of(const Json& part) {
  const std::string* type = string_member(part, "type");
  if (!type || *type != "image_url") return std::nullopt;
  const Json* image = find_member(part, "image_url");
  const std::string* url = image ? string_member(*image, "url") : nullptr;
  if (!url || !url->starts_with(kAttachmentScheme)) return std::nullopt;
  return std::string_view(*url).substr(kAttachmentScheme.size());
}

Json text_part(std::string_view text) { return Json{{"type", "text"}, {"text", text}}; }

// Steps on the copy: attachments become data or placeholders; user messages
// left with only text parts get their texts joined as the content.
void resolve_images(Json& messages, bool vision) {
  size_t image_messages = 0;  // user messages with attachments seen so far, newest first
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (role_of(*message) != "user") continue;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) continue;
    bool counted = false;
    bool all_text = true;
    for (Json& part : *content) {
      if (auto name = attachment_of(part)) {
        if (!counted) {
          counted = true;
          ++image_messages;
        }
        if (!vision)
          part = text_part(kImageUnseen);
        else if (image_messages > kImagesSent)
          part = text_part(kImageOmitted);
        else if (auto image = load_attachment(*name))
          part = Json{{"type", "image_url"},
                      {"image_url", {{"url", "data:" + image->media_type + ";base64," + image->data}}}};
        else
          part = text_part(kImageGone);
      }
      const std::string* type = string_member(part, "type");
      if (!type || *type != "text") all_text = false;
    }
    if (all_text) *content = content_text(&*content);
  }
}

// The text protocol for tools: calls appended to the assistant's text as
// <tool_call> blocks, results sent as user messages of <tool_response>
// blocks, one message for each run of consecutive results.
Json rewrite_for_prompt_mode(Json messages) {
  Json rewritten = Json::array();
  bool last_is_responses = false;
  for (Json& message : messages) {
    std::string_view role = role_of(message);
    if (role == "tool") {
      std::string block = "<tool_response>\n" + content_text(find_member(message, "content")) + "\n</tool_response>";
      if (last_is_responses) {
        rewritten.back()["content"].get_ref<std::string&>().append("\n").append(block);
      } else {
        rewritten.push_back(Json{{"role", "user"}, {"content", std::move(block)}});
        last_is_responses = true;
      }
      continue;
    }
    last_is_responses = false;
    const Json* calls = find_member(message, "tool_calls");
    if (role != "assistant" || !calls) {
      rewritten.push_back(std::move(message));
      continue;
    }
    std::string text = content_text(find_member(message, "content"));
    if (calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* function = find_member(call, "function");
        const std::string* name = function ? string_member(*function, "name") : nullptr;
        const Json* arguments = function ? find_member(*function, "arguments") : nullptr;
        Json shown_arguments;  // null when the call has none
        if (arguments && arguments->is_string()) {
          shown_arguments = parse_json_or_discarded(arguments->get_ref<const std::string&>());
          if (shown_arguments.is_discarded()) shown_arguments = *arguments;
        } else if (arguments) {
          shown_arguments = *arguments;
        }
        Json shown = Json::object();
        shown["name"] = name ? *name : std::string();
        shown["arguments"] = std::move(shown_arguments);
        text += "\n<tool_call>\n" + dump_compact(shown) + "\n</tool_call>";
      }
    }
    rewritten.push_back(Json{{"role", message["role"]}, {"content", std::move(text)}});
  }
  return rewritten;
}

}  // namespace

std::size_t context_budget(const Profile& profile) {
  if (profile.context_window > 0) return std::max<std::size_t>(std::size_t{profile.context_window} * 600, 4000);
  return 100000;
}

std::string tool_call_format(const Json& tools) {
  std::string format(kToolCallFormat);
  constexpr std::string_view kSlot = "{tools}";
  format.replace(format.find(kSlot), kSlot.size(), compact_tools(tools));
  return format;
}

std::string build_system_prompt(const Config& config, const Profile& profile, const std::filesystem::path& workdir,
                                const Json& tools, const std::string& tool_mode) {
  std::time_t now = std::time(nullptr);
  std::tm local_time{};
  if (!::localtime_r(&now, &local_time)) ::gmtime_r(&now, &local_time);
  return build_system_prompt(config, profile, workdir, tools, tool_mode, local_time);
}

std::string build_system_prompt(const Config& config, const Profile& profile, const std::filesystem::path& workdir,
                                const Json& tools, const std::string& tool_mode, const std::tm& local_time) {
  const Agent& agent = config.agent;
  std::vector<std::string> sections;
  sections.emplace_back(kIdentity);
  sections.push_back("当前模型：配置「" + profile.name + "」，模型 " + profile.model + "，接口 " + profile.base_url +
                     "。这就是你自己。");
  sections.push_back("当前时间：" + format_local_time(local_time) + "；操作系统：" + std::string(kOsName) + " " +
                     std::string(kArchName) + "；工作目录：" + workdir.string() + "。");
  sections.emplace_back(kWorkingMethod);
  if (agent.tools_enabled) sections.emplace_back(kToolPrinciples);
  if (agent.tools_enabled && agent.computer_use && helper_available()) sections.emplace_back(kComputerUse);
  if (offers_browser(tools)) sections.emplace_back(kBrowser);
  if (std::string_view own = trim(agent.system_prompt); !own.empty())
    sections.push_back("## 用户自定义指令\n" + std::string(own));
  if (std::string memory = read_memory(); !trim(memory).empty())
    sections.push_back("## 长期记忆\n" + utf8_suffix(trim(memory), kMemoryShown));
  if (offers_tool(tools, "use_skill")) {
    if (std::string skills = skills_section(); !skills.empty()) sections.push_back(std::move(skills));
  }
  if (tool_mode == "prompt") sections.push_back(tool_call_format(tools));

  std::string prompt;
  for (const std::string& section : sections) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += section;
  }
  return prompt;
}

Json prepare_messages(const Json& conversation, const Profile& profile, const std::string& tool_mode,
                      std::size_t budget) {
  Json messages = Json::array();
  if (!conversation.is_array()) return messages;
  const size_t count = conversation.size();

  std::vector<size_t> users;
  for (size_t i = 0; i < count; ++i)
    if (role_of(conversation[i]) == "user") users.push_back(i);

  if (users.size() < 2) {
    // A single question is sent whole however long it is: there is nothing
    // older to give up for it.
    messages = conversation;
  } else {
    // Sizes are measured on the stored messages as they will be sent; only
    // the turns that fit are copied, so a long conversation costs no more
    // than what is kept of it.
    const size_t protect = users[users.size() - 2];
    std::vector<Plan> plans(count);
    auto turn_size = [&](size_t from, size_t to) {
      size_t size = 0;
      for (size_t i = from; i < to; ++i) {
        plans[i] = plan_message(conversation[i], i < protect && role_of(conversation[i]) == "tool");
        size += plans[i].size;
      }
      return size;
    };
    size_t start = users.back();
    size_t size = turn_size(start, count);
    for (size_t turn = users.size() - 1; turn-- > 0;) {
      size_t added = turn_size(users[turn], users[turn + 1]);
      if (size + added > budget) break;
      size += added;
      start = users[turn];
    }

    messages.get_ref<Json::array_t&>().reserve(count - start);
    std::vector<size_t> tools;  // positions in `messages` of the tool outputs
    for (size_t i = start; i < count; ++i) {
      const Json& message = conversation[i];
      const Plan& plan = plans[i];
      if (plan.fold) {
        messages.push_back(copy_with_content(
            message, folded_text(find_member(message, "content")->get_ref<const std::string&>(), plan.original)));
      } else {
        messages.push_back(message);
      }
      if (role_of(message) == "tool") tools.push_back(i - start);
    }

    if (size > budget && !tools.empty()) {
      // The newest turns alone are too big: give up older outputs first.
      auto fold = [&](size_t at) {
        Plan& plan = plans[start + tools[at]];
        if (!plan.text_content || plan.chars <= kFoldAbove) return;
        std::string& content = messages[tools[at]]["content"].get_ref<std::string&>();
        std::string folded = folded_text(content, plan.chars);
        size_t chars = kFoldKeep + utf8_length(fold_note(plan.chars));
        size = size - plan.chars + chars;
        plan.chars = chars;
        content = std::move(folded);
      };
      for (size_t at = 0; at + 2 < tools.size() && size > budget; ++at) fold(at);
      if (tools.size() >= 2 && size > budget) fold(tools.size() - 2);

      if (size > budget) {
        Plan& plan = plans[start + tools.back()];
        long long room = static_cast<long long>(budget) - static_cast<long long>(size - plan.chars);
        size_t keep = static_cast<size_t>(std::max<long long>(static_cast<long long>(kCutKeepAtLeast), room));
        if (plan.text_content && keep < plan.chars) {
          std::string& content = messages[tools.back()]["content"].get_ref<std::string&>();
          content = utf8_prefix(content, keep) + cut_note(keep, plan.chars);
        }
      }
    }
  }

  resolve_images(messages, profile.vision);
  if (tool_mode == "prompt") messages = rewrite_for_prompt_mode(std::move(messages));
  return messages;
}

}  // namespace talvi
