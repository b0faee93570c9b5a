#include "tools/computer/definitions.h"

namespace talvi::computer {

namespace {

constexpr const char* kApp = "App 名称或 bundle id，如 TextEdit、备忘录、com.apple.Notes（可只写名称的一部分）";
constexpr const char* kWindowW1 = "可选：窗口序号（0 = 最前面）或窗口标题（可只写一部分）";
constexpr const char* kWindowW2 = "可选：窗口序号或窗口标题（可只写一部分）";
constexpr const char* kWindowW3 = "可选：窗口序号或窗口标题（可只写一部分）；App 有多个窗口时用它指定";
constexpr const char* kWindowW4 = "可选：窗口序号或窗口标题";

Json text(const char* description) { return {{"type", "string"}, {"description", description}}; }
Json typed(const char* type) { return {{"type", type}}; }

Json definition(const char* name, const char* description, Json properties, Json required) {
  Json parameters = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

}  // namespace

std::vector<ToolDefinition> tool_definitions() {
  std::vector<ToolDefinition> list;
  list.push_back(definition("computer_apps", R"(列出正在运行的 App（名称、bundle id、哪个在最前、可见窗口数）。不确定 App 的准确名称时先调用它。)", Json::object(), Json::array()));
  list.push_back(definition("computer_windows", R"(列出 App 的可见窗口（序号和标题）。App 有多个窗口时先用它看清楚，再用 window 参数按标题指定，不要用 cmd+` 循环切换窗口。)", {{"app", text(kApp)}}, {"app"}));
  list.push_back(definition("computer_open", R"(在后台启动 App；如果已经在运行则查看当前窗口。仅当用户明确要求切到该 App 时设置 foreground。)",
                            {{"app", text(kApp)}, {"foreground", {{"type", "boolean"}, {"description", "激活目标 App。默认 false"}}}},
                            {"app"}));
  list.push_back(definition("computer_screenshot", R"(截取 App 最前面窗口的截图。之后点击用的 x、y 就是这张截图里的像素坐标（左上角为原点）。)", {{"app", text(kApp)}, {"window", text(kWindowW1)}}, {"app"}));
  list.push_back(definition("computer_ui", R"(读取 App 当前窗口的界面元素（按钮、输入框、文字、菜单等），每行包含元素路径、类型、名称、值和中心坐标。比截图更精确，优先用它定位要点击的元素；可用 query 只看包含某些文字的元素；多窗口时用 window 指定序号（0 = 最前面）。)",
                            {{"app", text(kApp)},
                             {"query", text("可选：只列出名称或值包含这段文字的元素")},
                             {"window", text(kWindowW1)}},
                            {"app"}));
  list.push_back(definition("computer_read", R"(读取一个文本元素的全部文字（文档正文、文本框），返回行数、字数、最后一个非空行和可见范围。界面元素列表里文本框的值只截取开头一段，要读长文档、报出末行、核对写入结果时用它。不填 element 时读焦点所在的文本框，没有就读窗口里最大的文本区。不读密码框。)",
                            {{"app", text(kApp)}, {"window", text(kWindowW2)}, {"element", text("可选：computer_ui 给出的元素路径")}},
                            {"app"}));
  list.push_back(definition("computer_click", R"(在 App 窗口里点击。二选一：element 填 computer_ui 给出的元素路径（如 0.3.1，最可靠），后台用辅助功能按下，不切前台；或填截图像素坐标 x、y（点在按钮、单行输入框上时自动吸附到该元素、后台按下；macOS 上其他位置只在目标 App 已在前台时投递坐标事件；窗口移动/缩放后要重新截图）。元素路径对应的已不是上次读到的那个元素时，会按名称找回或报错要求重新读取，不会点错。完成后返回新的画面。)",
                            {{"app", text(kApp)},
                             {"element", text("界面元素路径")},
                             {"window", text(kWindowW3)},
                             {"x", typed("number")},
                             {"y", typed("number")},
                             {"button", {{"type", "string"}, {"enum", {"left", "right"}}, {"description", "默认 left"}}},
                             {"count", {{"type", "integer"}, {"description", "点击次数，2 为双击，默认 1"}}}},
                            {"app"}));
  list.push_back(definition("computer_type", R"(在 App 当前焦点位置输入文字（支持中文，不经过输入法；换行会按回车）。优先用辅助功能写入焦点输入框，否则向目标 App 投递键盘输入。输入前请确认焦点在正确的输入框，必要时先 computer_click 点一下输入框。不会在密码框中输入。完成后返回新的画面。)",
                            {{"app", text(kApp)},
                             {"text", typed("string")},
                             {"window", text(kWindowW3)},
                             {"position",
                              {{"type", "string"},
                               {"enum", {"end", "start"}},
                               {"description",
                                "可选：end = 写在文末（追加一行时用它，不要先全选重打）、start = 写在开头；不填 = 当前光标处。会先在后台移好光标，写完核对位置"}}}},
                            {"app", "text"}));
  list.push_back(definition("computer_key", R"(在 App 中按键或快捷键，如 return、escape、tab、cmd+s、cmd+t、ctrl+c、shift+tab、up；多个按键用逗号分隔依次按下，如 "cmd+a, delete"。每个键都先试后台：cmd+字母走对应的菜单项，delete、return 在输入框里直接改文字；其余按键通过键盘事件发送；cmd+v 粘贴进密码框会被拒绝。完成后返回新的画面。)",
                            {{"app", text(kApp)}, {"keys", typed("string")}, {"window", text(kWindowW3)}}, {"app", "keys"}));
  list.push_back(definition("computer_scroll", R"(在 App 窗口里滚动。dy 为正向下、为负向上，每单位约 3 行；或者 to = bottom / top 直接滚到底 / 顶（后台完成）。x、y 为截图坐标，默认窗口中心。文本区滚动后回执里有可见的首行、末行；只是要读内容时直接用 computer_read。完成后返回新的画面。)",
                            {{"app", text(kApp)},
                             {"dy", typed("integer")},
                             {"to", {{"type", "string"}, {"enum", {"bottom", "top"}}}},
                             {"x", typed("number")},
                             {"y", typed("number")},
                             {"window", text(kWindowW4)}},
                            {"app"}));
  return list;
}

}  // namespace talvi::computer
