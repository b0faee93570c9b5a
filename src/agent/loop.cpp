#include "agent/loop.h"
#include "base/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "agent/prompt.h"
#include "base/random.h"
#include "base/utf8.h"
#include "llm/client.h"

namespace talvi {

namespace {

constexpr std::string_view kFence = "```";
const char* const kStoppedMark = "\n\n（已停止）";
const char* const kToolImagesText = "（以下是上一步工具返回的图片，供你查看，不是用户的新消息）";

// Guards g_tool_mode_memory.
std::mutex g_tool_mode_mutex;
std::set<std::string> g_tool_mode_memory;

std::string tool_mode_key(const Profile& profile) {
  return profile.id + "|" + profile.base_url + "|" + profile.model;
}

// A copy of `text` in which raw control characters inside string literals are
// escaped, so that a model's literal line breaks in a string still parse.
std::string escape_controls_in_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (byte < 0x20) {
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
          out += buffer;
        }
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    }
    out.push_back(c);
  }
  return out;
}

Result<Json> parse_strict(std::string_view text) {
  if (json_too_deep(text)) return fail("JSON 嵌套过深（超过 " + std::to_string(kMaxJsonDepth) + " 层）");
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

}  // namespace

bool tool_mode_memory_has(const std::string& key) {
  std::lock_guard lock(g_tool_mode_mutex);
  return g_tool_mode_memory.contains(key);
}

void tool_mode_memory_add(const std::string& key) {
  std::lock_guard lock(g_tool_mode_mutex);
  g_tool_mode_memory.insert(key);
}

Result<Json> read_tool_arguments(std::string_view raw) {
  std::string text = trim(raw);
  std::string_view view = text;
  while (view.starts_with(std::string(kFence) + "json")) view.remove_prefix(kFence.size() + 4);
  while (view.starts_with(kFence)) view.remove_prefix(kFence.size());
  while (view.ends_with(kFence)) view.remove_suffix(kFence.size());
  text = trim(view);
  if (text.empty()) return Json::object();

  auto value = parse_strict(text);
  if (!value) {
    auto retry = parse_strict(escape_controls_in_strings(text));
    if (!retry) return fail(value.error());
    value = std::move(retry);
  }
  if (value->is_string()) {
    auto inner = parse_strict(value->get<std::string>());
    if (!inner) return fail(inner.error());
    value = std::move(inner);
  }
  if (!value->is_object()) return fail("参数必须是 JSON 对象");
  return value;
}

std::vector<Json> parse_text_tool_calls(const std::string& text, std::string& rest) {
  std::vector<Json> calls;
  static const char* const kPattern = "<tool_call>\\s*(.*?)\\s*(?:</tool_call>|\\z)";
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // Compiled once; pcre2 code is safe to share between threads for matching.
  static pcre2_code* const code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_DOTALL | PCRE2_UTF,
                    &error_code, &error_offset, nullptr);
  if (!code) return calls;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);

  std::string remaining;
  size_t copied = 0;
  size_t offset = 0;
  bool any_match = false;
  while (offset <= text.size()) {
    int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, PCRE2_NO_UTF_CHECK,
                            match.get(), nullptr);
    if (found < 0) break;
    PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match.get());
    size_t start = vector[0], end = vector[1];
    any_match = true;
    remaining.append(text, copied, start - copied);
    copied = end;
    std::string block = text.substr(vector[2], vector[3] - vector[2]);
    if (auto value = read_tool_arguments(block)) {
      auto name = value->find("name");
      if (name != value->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        Json arguments = Json::object();
        if (auto member = value->find("arguments"); member != value->end()) arguments = *member;
        else if (auto parameters = value->find("parameters"); parameters != value->end()) arguments = *parameters;
        calls.push_back({{"id", "call_" + random_hex(16)},
                         {"type", "function"},
                         {"function", {{"name", *name}, {"arguments", dump_compact(arguments)}}}});
      }
    }
    offset = end > start ? end : end + 1;
  }
  if (!calls.empty() && any_match) {
    remaining.append(text, std::min(copied, text.size()));
    rest = trim(remaining);
  }
  return calls;
}

Result<Profile> resolve_profile(const Json& session, const Config& config) {
  auto id = session.find("profile_id");
  if (id != session.end() && id->is_string()) {
    for (const auto& profile : config.profiles) {
      if (profile.id != id->get_ref<const std::string&>()) continue;
      if (profile.tested_signature && *profile.tested_signature == profile_signature(profile)) return profile;
      break;
    }
    return fail("此对话的模型已移除或需要重新测试。请在设置中测试并保存，或为对话选择其他模型。");
  }
  for (const auto& profile : config.profiles)
    if (profile.id == config.active) return profile;
  if (!config.profiles.empty()) return config.profiles.front();
  return fail("尚未配置任何模型，请先在「设置 → 模型」中添加");
}

namespace {

// The state of one run of the step loop.
class Run {
 public:
  Run(Json& session, const Config& config, const Profile& profile, RunContext& context, const TurnHooks& hooks,
      const ToolRegistry& registry)
      : messages_(session["messages"]),
        config_(config),
        profile_(profile),
        context_(context),
        hooks_(hooks),
        registry_(registry) {}

  Status loop();

 private:
  void emit(std::string_view type, const Json& data) { hooks_.sink->emit(type, data); }
  bool stopped() const { return hooks_.stop->load(); }
  std::vector<InjectedMessage> take_injected(bool at_end) { return hooks_.inject ? hooks_.inject(at_end) : std::vector<InjectedMessage>{}; }
  void inject(const std::vector<InjectedMessage>& queued);
  void execute(const Json& call);
  void add_tool_images();
  std::string repeat_warning(const std::string& name, const std::string& arguments, ToolStatus status);

  Json& messages_;
  const Config& config_;
  const Profile& profile_;
  RunContext& context_;
  const TurnHooks& hooks_;
  const ToolRegistry& registry_;
  Json tools_ = Json::array();
  std::set<std::string> tool_names_;
  std::string mode_;
  // Repeat guard: the previous call's signature, how often it came in a row,
  // and failures per signature.
  std::string last_signature_;
  int repeats_ = 0;
  std::map<std::string, int> failures_;
};

void Run::inject(const std::vector<InjectedMessage>& queued) {
  std::string text;
  Json ids = Json::array();
  for (const auto& message : queued) {
    if (!text.empty()) text += "\n\n";
    text += message.text;
    ids.push_back(message.id);
  }
  messages_.push_back({{"role", "user"}, {"content", text}});
  emit("user_inject", {{"ids", ids}, {"text", text}});
}

std::string Run::repeat_warning(const std::string& name, const std::string& arguments, ToolStatus status) {
  std::string signature = name + arguments;
  repeats_ = signature == last_signature_ ? repeats_ + 1 : 1;
  last_signature_ = signature;
  std::string in_a_row = "⚠️ 你已经连续 " + std::to_string(repeats_) + " 次用完全相同的参数调用 " + name +
                         "，请确认是否在原地打转；需要换一种思路，或向用户说明遇到的问题。";
  if (status == ToolStatus::kOk) return repeats_ > 2 ? in_a_row : std::string();
  int count = ++failures_[signature];
  if (count >= 2)
    return "⚠️ 这个 " + name + " 调用已经用完全相同的参数失败了 " + std::to_string(count) +
           " 次，原样重试还会失败。请换一种思路，或向用户说明遇到的问题。";
  return repeats_ > 2 ? in_a_row : std::string();
}

void Run::execute(const Json& call) {
  std::string id = call.value("id", "");
  const Json& function = call.contains("function") ? call["function"] : Json::object();
  std::string name = function.value("name", "");
  std::string arguments = function.value("arguments", "");
  if (stopped()) {
    messages_.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", "（用户已停止）"}, {"status", "failed"}});
    return;
  }
  emit("tool_start", {{"id", id}, {"name", name}, {"args", arguments}});
  auto start = std::chrono::steady_clock::now();
  context_.call_id = id;

  ToolOutcome outcome;
  if (!tool_names_.contains(name)) {
    outcome = ToolOutcome::failed("工具 " + name + " 不可用（未启用或不存在）。");
  } else if (auto parsed = read_tool_arguments(arguments); !parsed) {
    outcome = ToolOutcome::failed("错误：工具参数不是合法 JSON（" + parsed.error() + "）。请重新生成正确的参数。原始参数：" +
                                  middle_cut(arguments, 500));
  } else {
    outcome = registry_.dispatch(context_, name, *parsed);
  }
  if (std::string warning = repeat_warning(name, arguments, outcome.status); !warning.empty())
    outcome.text += "\n\n" + warning;

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const char* status = status_word(outcome.status);
  emit("tool_end", {{"id", id}, {"result", outcome.text}, {"ms", static_cast<std::uint64_t>(elapsed.count())}, {"status", status}});
  messages_.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", outcome.text}, {"status", status}});
}

void Run::add_tool_images() {
  std::vector<ToolImage> images = std::move(context_.images);
  context_.images.clear();
  if (!profile_.vision || images.empty()) return;
  Json parts = Json::array({{{"type", "text"}, {"text", kToolImagesText}}});
  size_t first = images.size() > 2 ? images.size() - 2 : 0;
  for (size_t i = first; i < images.size(); ++i)
    parts.push_back({{"type", "image_url"},
                     {"image_url", {{"url", "data:" + images[i].media_type + ";base64," + images[i].data}}}});
  messages_.push_back({{"role", "user"}, {"content", std::move(parts)}});
}

Status Run::loop() {
  tools_ = registry_.build_tool_list(context_);
  for (const auto& tool : tools_) tool_names_.insert(tool_name(tool));
  if (tools_.empty()) mode_ = "off";
  else if (profile_.tool_mode == "native" || profile_.tool_mode == "prompt") mode_ = profile_.tool_mode;
  else mode_ = tool_mode_memory_has(tool_mode_key(profile_)) ? "prompt" : "auto";
  const std::size_t budget = context_budget(profile_);
  const std::uint32_t max_steps = config_.agent.max_steps;

  for (std::uint32_t step = 0;;) {
    if (step >= max_steps) {
      emit("error", "已达到单轮最大步数（" + std::to_string(max_steps) + "），可在设置中调大，或回复「继续」");
      return {};
    }
    Json request = Json::array({{{"role", "system"}, {"content", build_system_prompt(config_, profile_, context_.workdir, tools_, mode_)}}});
    for (auto& message : prepare_messages(messages_, profile_, mode_, budget)) {
      // The stored status of a tool result is ours; strict services refuse
      // members they do not know.
      if (message.is_object() && message.value("role", "") == "tool") message.erase("status");
      request.push_back(std::move(message));
    }
    bool native = mode_ == "native" || mode_ == "auto";
    Json body = build_chat_body(profile_, config_, std::move(request), native ? tools_ : Json::array());
    StepResult result = stream_step(profile_, config_, body, *hooks_.sink, *hooks_.stop);
    const std::string& content = result.accumulator.content;

    if (result.outcome == StepOutcome::kFailed) {
      const auto& failure = result.failure;
      std::string lower = lowercase(result.error);
      if (mode_ == "auto" && failure && failure->is_http_status && failure->status >= 400 && failure->status <= 499 &&
          content.empty() && result.accumulator.tool_calls.empty() &&
          (lower.find("tool") != std::string::npos || lower.find("function") != std::string::npos)) {
        tool_mode_memory_add(tool_mode_key(profile_));
        mode_ = "prompt";
        emit("notice", "该模型不支持原生工具调用，已自动切换为「提示词模式」继续");
        continue;
      }
      if (!content.empty()) messages_.push_back({{"role", "assistant"}, {"content", content}});
      return fail(result.error);
    }
    if (result.outcome == StepOutcome::kStopped || stopped()) {
      if (!content.empty()) messages_.push_back({{"role", "assistant"}, {"content", content + kStoppedMark}});
      emit("stopped", nullptr);
      return {};
    }

    std::string text = content;
    Json calls = result.accumulator.tool_calls;
    if (calls.empty() && !tools_.empty() && text.find("<tool_call>") != std::string::npos) {
      std::string rest;
      auto found = parse_text_tool_calls(text, rest);
      if (!found.empty()) {
        calls = Json(found);
        text = rest;
        emit("text_replace", text);
      }
    }
    Json assistant = {{"role", "assistant"}, {"content", text}};
    if (!calls.empty()) assistant["tool_calls"] = calls;
    messages_.push_back(std::move(assistant));

    if (calls.empty()) {
      auto queued = take_injected(true);
      if (queued.empty()) return {};
      inject(queued);
      ++step;
      continue;
    }
    for (const auto& call : calls) execute(call);
    add_tool_images();
    if (stopped()) {
      emit("stopped", nullptr);
      return {};
    }
    if (auto queued = take_injected(false); !queued.empty()) inject(queued);
    ++step;
  }
}

Json user_message(const TurnInput& input) {
  if (input.images.empty()) return {{"role", "user"}, {"content", input.text}};
  Json parts = Json::array();
  if (!input.text.empty()) parts.push_back({{"type", "text"}, {"text", input.text}});
  for (const auto& image : input.images)
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "attachment:" + image}}}});
  return {{"role", "user"}, {"content", std::move(parts)}};
}

std::vector<std::string> session_allow_list(const Json& session) {
  std::vector<std::string> list;
  auto found = session.find("auto_allow");
  if (found == session.end() || !found->is_array()) return list;
  for (const auto& item : *found) {
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

}  // namespace

Status run_turn(Json& session, const Config& config, const std::filesystem::path& workdir, const TurnInput& input,
                const TurnHooks& hooks, const ToolRegistry& tools) {
  if (!session.contains("messages") || !session["messages"].is_array()) session["messages"] = Json::array();
  session["messages"].push_back(user_message(input));

  auto profile = resolve_profile(session, config);
  if (!profile) return fail(profile.error());

  RunContext context;
  context.config = &config;
  if (auto id = session.find("id"); id != session.end() && id->is_string()) context.session_id = id->get<std::string>();
  context.shared_proxy = hooks.shared_proxy;
  context.workdir = workdir;
  context.sink = hooks.sink;
  context.stop = hooks.stop;
  context.approve = hooks.approve;
  context.session_allow = session_allow_list(session);
  auto confirm = session.find("computer_confirm");
  context.computer_confirm = confirm != session.end() && confirm->is_boolean() ? confirm->get<bool>()
                                                                               : config.agent.computer_confirm_default;

  // Conversations with a command-line agent are carried by that agent.
  if (profile->kind == "cli") {
    if (!tools.cli_turn()) return fail("命令行智能体对话尚未在此版本提供，请为此对话选择一个模型配置。");
    return tools.cli_turn()(session, *profile, input.text, !input.images.empty(), context, hooks.inject);
  }

  context.vision = profile->vision;
  Run run(session, config, *profile, context, hooks, tools);
  Status outcome = run.loop();
  tools.finish_run(context);
  session["auto_allow"] = context.session_allow;
  return outcome;
}

}  // namespace talvi
