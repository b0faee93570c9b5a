#include "cli_agent/turn.h"

#include <algorithm>

#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli_agent/runner.h"
#include "store/sessions.h"

namespace talvi {

namespace {

constexpr size_t kToolOutputChars = 20000;
constexpr size_t kTranscriptMessageChars = 1500;
constexpr size_t kTranscriptChars = 6000;
constexpr size_t kShownErrorChars = 120;
constexpr size_t kShownValueChars = 300;
constexpr int kApprovalRounds = 3;


// A string list stored under the profile's id in one of the session's
// per-profile objects.
std::vector<std::string> stored_list(const Json& session, const char* key, const std::string& profile_id) {
  std::vector<std::string> list;
  auto table = session.find(key);
  if (table == session.end() || !table->is_object()) return list;
  auto entry = table->find(profile_id);
  if (entry == table->end() || !entry->is_array()) return list;
  for (const auto& rule : *entry)
    if (rule.is_string()) list.push_back(rule.get<std::string>());
  return list;
}

Json& per_profile(Json& session, const char* key) {
  Json& table = session[key];
  if (!table.is_object()) table = Json::object();
  return table;
}

std::optional<std::string> stored_session(const Json& session, const std::string& profile_id) {
  auto table = session.find("cli_sessions");
  if (table == session.end() || !table->is_object()) return std::nullopt;
  auto entry = table->find(profile_id);
  if (entry == table->end() || !entry->is_string() || entry->get<std::string>().empty()) return std::nullopt;
  return entry->get<std::string>();
}

// An operation the agent refused: the rule that allows it next time and how
// it is shown to the user.
struct Denial {
  std::string rule;
  std::string description;
};

std::vector<Denial> read_denials(const Json& denials) {
  std::vector<Denial> result;
  for (const auto& entry : denials) {
    if (!entry.is_object()) continue;
    Json tool = entry.value("tool_name", Json());
    if (!tool.is_string() || tool.get<std::string>().empty()) continue;
    std::string name = tool.get<std::string>();
    Json input = entry.value("tool_input", Json::object());
    std::string rule = name;
    if (name == "Bash" && input.is_object() && input.value("command", Json()).is_string())
      rule = "Bash(" + input["command"].get<std::string>() + ")";
    // A rule is passed as a word of the agent's command line: one that
    // begins with "-" would be read as an option.
    if (rule.starts_with("-")) continue;
    std::string description = name;
    if (input.is_object()) {
      for (const char* key : {"command", "file_path", "path", "url", "pattern", "query"}) {
        Json value = input.value(key, Json());
        if (!value.is_string()) continue;
        description = name + "（" + utf8_prefix(value.get<std::string>(), kShownValueChars) + "）";
        break;
      }
    }
    bool seen = std::any_of(result.begin(), result.end(), [&](const Denial& d) { return d.rule == rule; });
    if (!seen) result.push_back({rule, description});
  }
  return result;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Objects of the events and messages of a run, built member by member: the
// initializer-list form builds a temporary array for every member, which
// shows in long runs.
Json object() { return Json(Json::value_t::object); }
void put(Json& object, const char* key, Json value) {
  object.get_ref<Json::object_t&>().emplace(key, std::move(value));
}

class NullSink : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// The runs of one turn and what happens between them. The recorder owns what
// a run adds to the conversation; the turn decides whether to run again.
class Turn {
 public:
  Turn(Json& session, const Profile& profile, RunContext& context, InjectSource inject)
      : session_(session),
        profile_(profile),
        context_(context),
        inject_(std::move(inject)),
        label_(agent_label(profile)) {}

  Status run(const std::string& text, bool images) {
    if (images) notice("命令行智能体暂不支持图片，这次附加的图片没有发给它");
    std::optional<std::string> resume = stored_session(session_, profile_.id);
    if (resume && resume->starts_with("-")) resume.reset();
    CliRunResult result = run_once(text, resume);

    bool resume_retried = false;
    bool model_retried = false;
    while (result.error && !result.stopped) {
      bool model_error = is_model_error(*result.error);
      if (resume && !resume_retried && !model_error) {
        resume_retried = true;
        notice("无法续接上次的会话（" + utf8_prefix(*result.error, kShownErrorChars) +
               "），已改为新开会话并附上此前的对话摘要");
        resume.reset();
        forget_session_ = true;
      } else if (model_error && !model_retried && !trim(profile_.model).empty()) {
        model_retried = true;
        notice(label_ + " 不认识设置里的模型「" + trim(profile_.model) +
               "」，这次改用它自己的默认模型。请到「设置 → 模型」点「获取列表」重新选择");
        profile_.model.clear();
      } else {
        break;
      }
      result = run_once(text, resume);
    }

    result = settle(std::move(result));

    // Messages the user queued while the agent worked go to it next, as the
    // following turns of its session.
    while (!result.error && !result.stopped && inject_) {
      std::vector<InjectedMessage> queued = inject_(true);
      if (queued.empty()) break;
      std::vector<std::string> texts;
      Json ids = Json::array();
      for (auto& message : queued) {
        texts.push_back(std::move(message.text));
        ids.push_back(std::move(message.id));
      }
      std::string text = join(texts, "\n\n");
      session_["messages"].push_back({{"role", "user"}, {"content", text}});
      emit("user_inject", {{"ids", std::move(ids)}, {"text", text}});
      result = settle(run_once(text, last_session()));
    }

    if (!reported_.empty()) per_profile(session_, "cli_sessions")[profile_.id] = reported_;
    else if (forget_session_) per_profile(session_, "cli_sessions").erase(profile_.id);
    if (result.stopped) {
      emit("stopped", nullptr);
      return {};
    }
    if (result.error) return fail(*result.error);
    return {};
  }

 private:
  // Puts what the agent refused before the user and resumes it with the
  // approved rules, at most three rounds; answers the last run.
  CliRunResult settle(CliRunResult result) {
    for (int round = 0; round < kApprovalRounds && !result.error && !result.stopped; ++round) {
      std::vector<Denial> denials = read_denials(result.denials);
      if (denials.empty()) break;
      std::vector<std::string> rules;
      std::vector<std::string> descriptions;
      for (const auto& denial : denials) {
        rules.push_back(denial.rule);
        descriptions.push_back(denial.description);
      }
      ApprovalDecision decision;
      if (context_.approve)
        decision = context_.approve("cli", label_ + " 需要你批准",
                                    label_ + " 在非交互模式下不能自己询问，下面的操作被自动拒绝了。批准后它会接着刚才的任务执行这些操作：\n\n" +
                                        join(descriptions, "\n"));
      // A stop while the question waited is a stop, not a refusal.
      if (context_.stopped()) {
        result.stopped = true;
        break;
      }
      if (!decision.ok) {
        std::string reason = trim(decision.reason);
        notice("已拒绝：" + join(rules, "；") + (reason.empty() ? "" : "（" + reason + "）") + "。任务停在这里");
        context_.rejected = true;
        break;
      }
      Json& allowed = per_profile(session_, "cli_allow")[profile_.id];
      if (!allowed.is_array()) allowed = Json::array();
      for (const auto& rule : rules)
        if (std::find(allowed.begin(), allowed.end(), Json(rule)) == allowed.end()) allowed.push_back(rule);
      std::string continuation = "（用户已在岚舟里批准了刚才被拒绝的操作：" + join(rules, "；") + "。请接着完成刚才的任务。）";
      session_["messages"].push_back({{"role", "user"}, {"content", continuation}});
      emit("user_inject", {{"ids", Json::array()}, {"text", continuation}});
      result = run_once(continuation, last_session());
    }

    return result;
  }

  std::optional<std::string> last_session() const {
    return reported_.empty() ? std::optional<std::string>() : std::optional<std::string>(reported_);
  }

  // One run of the agent: with `resume`, `text` goes as it is; otherwise
  // with the excerpt of the conversation before it.
  CliRunResult run_once(const std::string& text, const std::optional<std::string>& resume) {
    AgentRequest request;
    request.prompt = resume ? text : transcript_prompt(session_["messages"], text);
    request.resume = resume;
    request.rules = stored_list(session_, "cli_allow", profile_.id);
    request.local_dir = context_.workdir;
    Json& messages = session_["messages"];
    StreamParser parser(profile_.cli);
    NullSink quiet;
    RunRecorder recorder(messages, context_.sink ? *context_.sink : static_cast<EventSink&>(quiet));
    std::vector<StreamItem> items;
    auto exit = run_agent(
        profile_, request,
        [&](std::string_view line) {
          items.clear();
          parser.parse(line, items);
          for (auto& item : items) recorder.apply(std::move(item));
        },
        context_.stop);
    CliRunResult result;
    if (!exit) {
      recorder.finish(false);
      result.error = exit.error();  // already names what could not start
      return result;
    }
    result.stopped = exit->stopped;
    recorder.finish(result.stopped);
    result.session = recorder.session();
    result.denials = recorder.denials();
    if (!result.session.empty() && !result.session.starts_with("-")) reported_ = result.session;
    if (result.stopped) return result;
    if (recorder.error()) result.error = label_ + "：" + *recorder.error();
    else if (!(exit->exited && exit->code == 0) && !recorder.finished())
      result.error = agent_failure_text(profile_, exit->error_output, exit->exited, exit->code);
    return result;
  }

  void emit(std::string_view type, const Json& data) {
    if (context_.sink) context_.sink->emit(type, data);
  }
  void notice(const std::string& text) { emit("notice", text); }

  Json& session_;
  Profile profile_;  // a copy: the model recovery leaves the model out
  RunContext& context_;
  InjectSource inject_;
  std::string label_;
  std::string reported_;         // the last session id any run reported
  bool forget_session_ = false;  // the stored one could not be resumed
};

}  // namespace

RunRecorder::RunRecorder(Json& messages, EventSink& sink) : messages_(messages), sink_(sink) {}

void RunRecorder::apply(StreamItem item) {
  using Kind = StreamItem::Kind;
  switch (item.kind) {
    case Kind::kText:
      answer_ += item.text;
      sink_.emit("delta", Json(std::move(item.text)));
      break;
    case Kind::kReasoning:
      sink_.emit("reasoning", Json(std::move(item.text)));
      break;
    case Kind::kToolStarted: {
      std::string id = item.id.empty() ? "cli_" + random_hex(6) : std::move(item.id);
      // The same call reported twice (some agents repeat a message) is shown
      // once.
      if (std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; })) break;
      Json event = object();
      put(event, "id", id);
      put(event, "name", std::move(item.name));
      put(event, "args", dump_compact(item.arguments));
      sink_.emit("tool_start", event);
      Json function = object();
      put(function, "name", std::move(event["name"]));
      put(function, "arguments", std::move(event["args"]));
      Json call = object();
      put(call, "id", id);
      put(call, "type", "function");
      put(call, "function", std::move(function));
      Json message = object();
      put(message, "role", "assistant");
      put(message, "content", std::move(answer_));
      put(message, "tool_calls", Json::array());
      message["tool_calls"].push_back(std::move(call));
      messages_.push_back(std::move(message));
      answer_.clear();
      pending_.push_back({std::move(id), std::chrono::steady_clock::now()});
      break;
    }
    case Kind::kToolFinished:
      end_tool(item.id, std::move(item.text), item.ok);
      break;
    case Kind::kNotice:
      if (!item.text.empty()) sink_.emit("notice", item.text);
      break;
    case Kind::kSession:
      if (!item.text.empty()) session_ = std::move(item.text);
      break;
    case Kind::kDenials:
      for (auto& denial : item.arguments) denials_.push_back(std::move(denial));
      break;
    case Kind::kError:
      error_ = std::move(item.text);
      break;
    case Kind::kFinished:
      finished_ = true;
      break;
  }
}

void RunRecorder::end_tool(const std::string& id, std::string output, bool ok) {
  auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
  // A result for a call that was never shown has no call to answer in the
  // conversation (a later request to a model would be refused for it).
  if (found == pending_.end()) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - found->started);
  pending_.erase(found);
  // No text of at most the limit in bytes is longer in characters.
  if (output.size() > kToolOutputChars) output = middle_cut(output, kToolOutputChars);
  const char* status = ok ? "ok" : "failed";
  Json event = object();
  put(event, "id", id);
  put(event, "result", std::move(output));
  put(event, "ms", static_cast<std::uint64_t>(std::max<long long>(0, elapsed.count())));
  put(event, "status", status);
  sink_.emit("tool_end", event);
  Json message = object();
  put(message, "role", "tool");
  put(message, "tool_call_id", id);
  put(message, "content", std::move(event["result"]));
  put(message, "status", status);
  messages_.push_back(std::move(message));
}

void RunRecorder::finish(bool stopped) {
  while (!pending_.empty()) {
    std::string id = pending_.front().id;  // end_tool drops the entry
    end_tool(id, stopped ? "（用户已停止）" : "（没有返回结果）", false);
  }
  if (stopped && !answer_.empty()) answer_ += "\n\n（已停止）";
  if (!answer_.empty()) messages_.push_back({{"role", "assistant"}, {"content", answer_}});
  answer_.clear();
}

std::string transcript_prompt(const Json& messages, const std::string& text) {
  std::vector<std::string> lines;
  size_t collected = 0;
  if (messages.is_array() && messages.size() > 1) {
    // Newest first, leaving out the new message itself.
    for (size_t i = messages.size() - 1; i-- > 0;) {
      const Json& message = messages[i];
      if (!message.is_object()) continue;
      Json role = message.value("role", Json());
      if (role != "user" && role != "assistant") continue;
      std::string body = message_text(message);
      if (body.empty()) continue;
      std::string line = (role == "user" ? "用户：" : "助手：") + middle_cut(body, kTranscriptMessageChars);
      size_t length = utf8_length(line);
      if (collected + length > kTranscriptChars) break;
      collected += length;
      lines.push_back(std::move(line));
    }
  }
  if (lines.empty()) return text;
  std::reverse(lines.begin(), lines.end());
  return "（以下是此前对话的摘录，供参考）\n" + join(lines, "\n\n") + "\n\n（以下是新消息）\n" + text;
}

bool is_model_error(const std::string& error) {
  std::string lower = lowercase(error);
  if (lower.find("model") == std::string::npos) return false;
  for (const char* phrase : {"not recognized", "unknown model", "invalid model", "model not found", "does not exist",
                             "not supported", "not available"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

Status run_cli_turn(Json& session, const Profile& profile, const std::string& text, bool images, RunContext& context,
                    const InjectSource& inject) {
  if (!session.contains("messages") || !session["messages"].is_array()) session["messages"] = Json::array();
  return Turn(session, profile, context, inject).run(text, images);
}

CliTurn cli_agent_turn() { return run_cli_turn; }

}  // namespace talvi
