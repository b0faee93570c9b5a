#include "tools/computer/tools.h"

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "agent/approval.h"
#include "agent/computer_helper.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/computer/cua.h"
#include "tools/computer/definitions.h"
#include "tools/computer/helper.h"
#include "tools/computer/observe.h"

namespace talvi::computer {

namespace {


constexpr int kActionSeconds = 60;
constexpr int kLookSeconds = 30;
constexpr int kOcrSeconds = 60;
constexpr int kPreviewSeconds = 2;
constexpr int kStatusSeconds = 10;
constexpr int kRequestSeconds = 20;
constexpr int kLocateSeconds = 5;
constexpr int kFrontSeconds = 5;
constexpr int kRestoreSeconds = 10;
constexpr size_t kListCharacters = 12000;
constexpr auto kSettleStep = std::chrono::milliseconds(50);
constexpr int kSettleStepsChanged = 4;
constexpr int kSettleSteps = 12;

constexpr const char* kStoppedNoLook = "\n（用户已停止，未获取操作后的画面）";

// What one tool is to the helper.
struct ToolKind {
  std::string_view name;
  std::string_view command;
  bool approval;  // acts on the application: asks first
  bool action;    // click, type, key, scroll: preview, observed frame, look afterwards
};

constexpr std::array<ToolKind, 10> kTools{{
    {"computer_apps", "apps", false, false},
    {"computer_windows", "windows", false, false},
    {"computer_open", "open", true, false},
    {"computer_screenshot", "screenshot", false, false},
    {"computer_ui", "ui", false, false},
    {"computer_read", "read", false, false},
    {"computer_click", "click", true, true},
    {"computer_type", "type", true, true},
    {"computer_key", "key", true, true},
    {"computer_scroll", "scroll", false, true},
}};

// The options passed on to the helper when given, in this order.
constexpr std::array<const char*, 11> kPassedOn{"window", "query", "element", "x", "y", "button",
                                                "count", "keys", "dy", "position", "to"};

// The options the action preview keeps from an action's argument list.
constexpr std::array<std::string_view, 10> kPreviewOptions{"--app", "--window", "--element", "--x", "--y",
                                                           "--shot-id", "--shot-x", "--shot-y", "--shot-w", "--shot-h"};

const ToolKind* find_tool(std::string_view name) {
  for (const auto& tool : kTools)
    if (tool.name == name) return &tool;
  return nullptr;
}

bool foreground_asked(const Json& arguments) {
  auto found = arguments.is_object() ? arguments.find("foreground") : arguments.end();
  if (!arguments.is_object() || found == arguments.end()) return false;
  return (found->is_boolean() && found->get<bool>()) || (found->is_string() && trim(found->get<std::string>()) == "true");
}

std::string string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string label_of(const ToolKind& tool, const Json& arguments, const std::string& typed) {
  if (tool.command == "open")
    return foreground_asked(arguments) ? "将这个 App 切到前台（若未运行会启动它）" : "在后台启动或查看这个 App";
  if (tool.command == "click") {
    std::string button = argument_text(arguments, "button"), count = argument_text(arguments, "count");
    std::string kind = button == "right" ? "右键点击" : count == "2" ? "双击" : "点击";
    std::string element = argument_text(arguments, "element");
    if (!element.empty()) return kind + " 元素 " + element;
    return kind + " 坐标 (" + argument_text(arguments, "x") + ", " + argument_text(arguments, "y") + ")";
  }
  if (tool.command == "type") return "输入文字：\n" + typed;
  if (tool.command == "key") return "按键：" + argument_text(arguments, "keys");
  return {};
}

// Takes over the application an answer says it brought to the front, unless
// that one is recorded already (the first one to lose the front stays).
void note_raised(RunContext& context, const Json& answer) {
  auto raised = answer.find("raised_id");
  auto from = answer.find("raised_from");
  if (raised == answer.end() || !raised->is_string() || from == answer.end() || !from->is_object()) return;
  auto from_id = from->find("id");
  if (from_id == from->end() || !from_id->is_string()) return;
  if (context.raised_app && context.raised_app->raised_id == raised->get<std::string>()) return;
  context.raised_app = RaisedApp{raised->get<std::string>(), from_id->get<std::string>(), string_member(*from, "name")};
}

void note_window(const std::string& key, const Json& answer) {
  if (auto window = window_of(answer)) observation_store().put_window(key, *window);
}

void attach_image(RunContext& context, const Json& answer) {
  auto image = answer.find("image");
  if (image == answer.end() || !image->is_object()) return;
  auto mime = image->find("mime"), data = image->find("data");
  if (mime == image->end() || !mime->is_string() || data == image->end() || !data->is_string()) return;
  context.images.push_back({mime->get<std::string>(), data->get<std::string>()});
}

void emit(RunContext& context, std::string_view type, const Json& data) {
  if (context.sink) context.sink->emit(type, data);
}

// Where the action will land, as a thumbnail for the front end; silent when
// the helper cannot tell.
void preview_action(RunContext& context, const ToolKind& tool, const std::vector<std::string>& arguments) {
  std::vector<std::string> locate{"locate", "--thumbnail"};
  for (size_t i = 1; i + 1 < arguments.size(); ++i)
    if (std::find(kPreviewOptions.begin(), kPreviewOptions.end(), arguments[i]) != kPreviewOptions.end()) {
      locate.push_back(arguments[i]);
      locate.push_back(arguments[i + 1]);
      ++i;
    }
  if (tool.command == "type" || tool.command == "key") locate.push_back("--focus");
  if (tool.command == "scroll") locate.push_back("--center");
  auto answer = run_helper(locate, kPreviewSeconds, context.stop);
  if (!answer) return;
  auto thumbnail = answer->find("thumbnail");
  if (thumbnail == answer->end() || !thumbnail->is_string()) return;
  auto member = [&](const char* key) { return answer->contains(key) ? (*answer)[key] : Json(); };
  emit(context, "computer_preview",
       {{"id", context.call_id},
        {"app", member("app")},
        {"window", member("window")},
        {"point", member("point")},
        {"action", std::string(tool.command)},
        {"image", *thumbnail}});
}

// A screenshot for a model that takes no images: the element list and the
// recognised text lines with their coordinates.
ToolOutcome text_screenshot(RunContext& context, const std::string& identity, const std::string& window,
                            const std::string& key) {
  std::vector<std::string> ui{"ui", "--app", identity};
  if (!window.empty()) ui.insert(ui.end(), {"--window", window});
  auto listed = run_helper(ui, kLookSeconds, context.stop);
  if (!listed) return ToolOutcome::failed(listed.error());
  note_window(key, *listed);
  note_raised(context, *listed);
  observation_store().put_elements(key, elements_of(*listed, false));
  std::string text = "（当前模型没有开启「能看图」，以下用界面元素列表和画面文字识别代替截图）\n" +
                     middle_cut(string_member(*listed, "text"), kListCharacters);

  std::vector<std::string> shot{"screenshot", "--app", identity, "--ocr"};
  if (!window.empty()) shot.insert(shot.end(), {"--window", window});
  auto read = run_helper(shot, kOcrSeconds, context.stop);
  if (!read) return ToolOutcome::ok(text + "\n\n（画面文字识别失败：" + read.error() + "）");
  note_window(key, *read);
  note_raised(context, *read);
  return ToolOutcome::ok(text + ocr_text(*read));
}

// Waits for the application to settle after an action; false when stopped.
bool settle(const RunContext& context, bool changed) {
  int steps = changed ? kSettleStepsChanged : kSettleSteps;
  for (int i = 0; i < steps && !context.stopped(); ++i) std::this_thread::sleep_for(kSettleStep);
  return !context.stopped();
}

// The look after an action: the new screenshot for a model that takes
// images, else what changed in the element list (or the whole list).
std::string look_after(RunContext& context, const ToolKind& tool, const std::string& target,
                       const std::string& window, const std::string& key) {
  std::vector<std::string> look{context.vision ? "screenshot" : "ui", "--app", target};
  if (tool.action)
    if (auto observed = observation_store().window(key); observed && observed->id)
      look.insert(look.end(), {"--shot-id", std::to_string(*observed->id)});
  if (!window.empty()) look.insert(look.end(), {"--window", window});
  auto answer = run_helper(look, kLookSeconds, context.stop);
  if (!answer) {
    if (answer.error() == "用户已停止") return kStoppedNoLook;
    return "\n（获取操作后的画面失败：" + answer.error() + "）";
  }
  note_window(key, *answer);
  note_raised(context, *answer);
  if (context.vision) {
    attach_image(context, *answer);
    return "\n（已附上操作后的截图）";
  }
  ElementObservation now = elements_of(*answer, false);
  std::optional<std::string> compared;
  if (auto before = observation_store().elements(key)) compared = compare_elements(*before, now);
  std::string text = "\n\n操作后的界面：\n" + (compared ? *compared : middle_cut(string_member(*answer, "text"), kListCharacters));
  observation_store().put_elements(key, std::move(now));
  return text;
}

}  // namespace

ToolOutcome call_computer_tool(const std::string& name, const Json& arguments, RunContext& context) {
  std::string app = argument_text(arguments, "app");
  if (name != "computer_apps") {
    if (app.empty()) return ToolOutcome::failed("缺少 app 参数");
    if (is_own_app(app)) return ToolOutcome::failed("不能操作岚舟自己的窗口");
  }
  const ToolKind* tool = find_tool(name);
  if (!tool) return ToolOutcome::failed("未知工具 " + name);
  std::string typed;
  if (tool->command == "type")
    if (auto text = arguments.find("text"); text != arguments.end() && text->is_string()) typed = text->get<std::string>();

  // Who the application is: for an action, what the helper resolves the
  // name to, which is what the user allows and what the action then names.
  std::string identity;
  std::string window_title;
  if (tool->approval) {
    auto resolved = resolve_app(app);
    if (resolved) {
      identity = resolved->bundle_id;
      window_title = resolved->window_title;
    } else if (tool->command == "open") {
      identity = app;  // may not be running yet
    } else {
      return ToolOutcome::failed(resolved.error());
    }
  } else {
    identity = lowercase(app);
  }
  if (is_own_app(identity)) return ToolOutcome::failed("不能操作岚舟自己的窗口");

  // The key is the resolved identity, never the name as the model wrote it:
  // "com.example.a" may resolve to "com.example.abc", which the user has not
  // allowed. The approval policy checks always_allow under this key.
  if (tool->approval) {
    std::string label = label_of(*tool, arguments, typed);
    std::string detail = "App：" + app + "\n" + (window_title.empty() ? "" : "窗口：「" + window_title + "」\n") + label;
    if (auto asked = ask_approval(context, "computer:" + lowercase(identity), "操作「" + app + "」", detail, false); !asked)
      return ToolOutcome::rejected(asked.error());
  }

  std::string window = argument_text(arguments, "window");
  std::string key = observation_key(context.session_id, app, window);
  std::string target = tool->approval ? identity : app;
  std::vector<std::string> helper_arguments{std::string(tool->command)};
  if (tool->command == "open" && foreground_asked(arguments)) helper_arguments.push_back("--foreground");
  helper_arguments.insert(helper_arguments.end(), {"--app", target});
  for (const char* option : kPassedOn)
    if (std::string value = argument_text(arguments, option); !value.empty())
      helper_arguments.insert(helper_arguments.end(), {std::string("--") + option, value});
  if (tool->command == "click")
    if (std::string element = argument_text(arguments, "element"); !element.empty())
      if (auto seen = observation_store().elements(key))
        for (const auto& observed : seen->elements)
          if (observed.path == element) {
            helper_arguments.insert(helper_arguments.end(),
                                    {"--expect-role", observed.role, "--expect-label", observed.label});
            break;
          }
  if (tool->action)
    if (auto observed = observation_store().window(key)) {
      if (observed->id) helper_arguments.insert(helper_arguments.end(), {"--shot-id", std::to_string(*observed->id)});
      helper_arguments.insert(helper_arguments.end(),
                              {"--shot-x", decimal_text(observed->x), "--shot-y", decimal_text(observed->y),
                               "--shot-w", decimal_text(observed->w), "--shot-h", decimal_text(observed->h)});
    }
  if (tool->command == "type") helper_arguments.insert(helper_arguments.end(), {"--text", typed});

  if (tool->command == "screenshot" && !context.vision) return text_screenshot(context, identity, window, key);
  if (tool->command == "open" && context.vision) helper_arguments.push_back("--screenshot");
  if (tool->action && context.config && context.config->agent.computer_overlay)
    preview_action(context, *tool, helper_arguments);
  if (context.stopped()) return ToolOutcome::failed("用户已停止");

  bool by_driver = tool->action && context.config && context.config->agent.computer_cua_driver;
  auto answer = by_driver ? run_cua_action(std::string(tool->command), helper_arguments, context)
                          : run_helper(helper_arguments, kActionSeconds, context.stop);
  if (!answer) return ToolOutcome::failed(answer.error());
  note_window(key, *answer);
  note_raised(context, *answer);
  if (tool->command == "ui") observation_store().put_elements(key, elements_of(*answer, !argument_text(arguments, "query").empty()));
  std::string text = string_member(*answer, "text");
  if (tool->action) text += receipt_text(*answer);
  attach_image(context, *answer);
  if (!tool->action && !(tool->command == "open" && !context.vision)) return ToolOutcome::ok(text);

  auto changed = answer->find("changed");
  if (!settle(context, changed != answer->end() && changed->is_boolean() && changed->get<bool>()))
    return ToolOutcome::ok(text + kStoppedNoLook);
  return ToolOutcome::ok(text + look_after(context, *tool, target, window, key));
}

void restore_raised_app(RunContext& context) {
  if (!context.raised_app) return;
  RaisedApp raised = *context.raised_app;
  context.raised_app.reset();
  auto front = run_helper({"front"}, kFrontSeconds, nullptr);
  if (!front || string_member(*front, "id") != raised.raised_id) return;
  auto restored = run_helper({"restore", "--id", raised.from_id, "--expected-front", raised.raised_id}, kRestoreSeconds, nullptr);
  if (!restored) {
    emit(context, "notice", "没能把「" + raised.from_name + "」放回最前面（" + restored.error() + "），请手动切回");
    return;
  }
  auto done = restored->find("restored");
  if (done != restored->end() && done->is_boolean() && done->get<bool>())
    emit(context, "notice", "操作时切到了前台，已把「" + raised.from_name + "」放回最前面");
}

ToolFamily computer_family() {
  ToolFamily family;
  family.list = [](const RunContext& context, std::vector<ToolDefinition>& definitions) {
    if (!context.config || !context.config->agent.computer_use || !helper_available()) return;
    for (auto& definition : tool_definitions()) definitions.push_back(std::move(definition));
  };
  family.owns = [](std::string_view name) { return name.starts_with("computer_"); };
  family.dispatch = [](RunContext& context, const std::string& name, const Json& arguments) {
    return call_computer_tool(name, arguments, context);
  };
  family.finish = restore_raised_app;
  return family;
}

Json computer_status() {
  bool cua = locate_cua_driver().has_value();
  if (!helper_available()) return {{"available", false}, {"accessibility", false}, {"screen", false}, {"cua_installed", cua}};
  Json status = {{"available", true}, {"accessibility", false}, {"screen", false}, {"cua_installed", cua}};
  auto answer = run_helper({"status"}, kStatusSeconds, nullptr);
  if (!answer) {
    status["error"] = answer.error();
    return status;
  }
  for (const char* key : {"accessibility", "screen"})
    if (auto value = answer->find(key); value != answer->end() && value->is_boolean()) status[key] = *value;
  return status;
}

Result<Json> request_permissions() {
  auto answer = run_helper({"request"}, kRequestSeconds, nullptr);
  if (!answer) return std::unexpected(answer.error());
  Json permissions = {{"accessibility", false}, {"screen", false}};
  for (const char* key : {"accessibility", "screen"})
    if (auto value = answer->find(key); value != answer->end() && value->is_boolean()) permissions[key] = *value;
  return permissions;
}

Result<Json> preview_app(const std::string& app) {
  return run_helper({"locate", "--app", app}, kLocateSeconds, nullptr);
}

}  // namespace talvi::computer
