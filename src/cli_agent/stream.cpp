#include "cli_agent/stream.h"

#include "base/text.h"
#include "base/utf8.h"

namespace talvi {

namespace {

using Kind = StreamItem::Kind;

const Json& member(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

// The member's text, or "" when it is absent or not a string.
std::string text_of(const Json& object, const char* name) {
  const Json& value = member(object, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The member's text without a copy (the line outlives the view); "" when
// absent or not a string.
std::string_view view_of(const Json& object, const char* name) {
  const Json& value = member(object, name);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// The larger values are moved out of the line being read rather than copied:
// the line is parse()'s own and thrown away afterwards. The shared null
// above is never moved from.
std::string take_string(const Json& value) {
  if (!value.is_string()) return {};
  return std::move(const_cast<Json&>(value).get_ref<std::string&>());
}
Json take_value(const Json& value) {
  if (value.is_null()) return Json();
  return std::move(const_cast<Json&>(value));
}

// The first of the members that is a non-empty string, else `fallback`.
std::string first_text(const Json& object, std::initializer_list<const char*> names, const char* fallback) {
  for (const char* name : names) {
    std::string text = text_of(object, name);
    if (!text.empty()) return text;
  }
  return fallback;
}

// A content value as text: a string, or the texts of a list of parts
// ({"type": "text", "text"} or plain strings), or an object's "text".
std::string content_text(const Json& content) {
  if (content.is_string()) return take_string(content);
  if (content.is_object()) return text_of(content, "text");
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& part : content) {
    if (part.is_string()) text += part.get<std::string>();
    else text += text_of(part, "text");
  }
  return text;
}

// Arguments as an object: absent ones are {}.
Json arguments_of(const Json& value) { return value.is_null() ? Json::object() : take_value(value); }

StreamItem item(Kind kind, std::string text = {}) {
  StreamItem result;
  result.kind = kind;
  result.text = std::move(text);
  return result;
}

StreamItem tool_started(std::string id, std::string name, Json arguments) {
  StreamItem result = item(Kind::kToolStarted);
  result.id = std::move(id);
  result.name = std::move(name);
  result.arguments = arguments_of(arguments);
  return result;
}

StreamItem tool_finished(std::string id, std::string output, bool ok) {
  StreamItem result = item(Kind::kToolFinished, std::move(output));
  result.id = std::move(id);
  result.ok = ok;
  return result;
}

// The error message of a member {"message": …}, or `fallback`.
std::string error_message(const Json& line, const char* fallback) {
  std::string message = text_of(member(line, "error"), "message");
  return message.empty() ? fallback : message;
}

// A Codex tool item as a started tool: the name and arguments it is shown
// with, or nothing for item types that are not tools.
bool codex_tool(const Json& item, std::string& name, Json& arguments) {
  std::string_view type = view_of(item, "type");
  if (type == "command_execution") {
    name = "shell";
    arguments = {{"command", member(item, "command")}};
  } else if (type == "file_change") {
    name = "edit_file";
    arguments = {{"changes", member(item, "changes")}};
  } else if (type == "mcp_tool_call") {
    name = "mcp:" + text_of(item, "server") + "/" + text_of(item, "tool");
    arguments = arguments_of(member(item, "arguments"));
  } else if (type == "web_search") {
    name = "web_search";
    arguments = {{"query", member(item, "query")}};
  } else {
    return false;
  }
  return true;
}

StreamItem codex_tool_finished(const Json& item, const std::string& id) {
  std::string_view type = view_of(item, "type");
  bool failed = view_of(item, "status") == "failed";
  if (type == "command_execution") {
    std::string output = take_string(member(item, "aggregated_output"));
    const Json& code = member(item, "exit_code");
    bool ok = code.is_number_integer() && code.get<long long>() == 0;
    if (code.is_number()) {
      long long value = code.is_number_integer() ? code.get<long long>() : static_cast<long long>(code.get<double>());
      if (value != 0) output += "\n[退出码 " + std::to_string(value) + "]";
    }
    return tool_finished(id, std::move(output), ok);
  }
  if (type == "file_change") {
    std::string output;
    const Json& changes = member(item, "changes");
    if (changes.is_array()) {
      for (const auto& change : changes) {
        std::string line;
        if (change.is_object() && change.contains("path")) {
          std::string kind = text_of(change, "kind");
          line = (kind.empty() ? "" : kind + " ") + text_of(change, "path");
        } else {
          line = change.is_string() ? change.get<std::string>() : dump_compact(change);
        }
        if (!output.empty()) output += "\n";
        output += line;
      }
    }
    return tool_finished(id, std::move(output), !failed);
  }
  if (type == "mcp_tool_call") {
    std::string output = content_text(member(member(item, "result"), "content"));
    std::string error = text_of(member(item, "error"), "message");
    if (!error.empty()) output += output.empty() ? error : "\n" + error;
    return tool_finished(id, std::move(output), !failed);
  }
  return tool_finished(id, "", !failed);
}

}  // namespace

StreamParser::StreamParser(std::string agent) : agent_(std::move(agent)) {}

void StreamParser::parse(std::string_view raw, std::vector<StreamItem>& items) {
  std::string_view trimmed = trim_view(raw);
  if (!trimmed.starts_with('{')) return;
  Json line = parse_json_or_discarded(trimmed);
  // The agents write UTF-8; a broken byte must not cost the whole line.
  if (line.is_discarded() && !utf8_valid(trimmed)) line = parse_json_or_discarded(lossy_utf8(trimmed));
  if (!line.is_object()) return;
  if (view_of(line, "type") == "talvi_error") {
    std::string message = text_of(line, "message");
    items.push_back(item(Kind::kError, message.empty() ? "运行失败" : message));
    return;
  }
  if (agent_ == "codex") parse_codex(line, items);
  else if (agent_ == "gemini") parse_gemini(line, items);
  else if (agent_ == "agy") parse_agy(line, items);
  else parse_claude(line, items);
}

void StreamParser::parse_codex(const Json& line, std::vector<StreamItem>& items) {
  std::string_view type = view_of(line, "type");
  const Json& entry = member(line, "item");
  if (type == "thread.started") {
    items.push_back(item(Kind::kSession, text_of(line, "thread_id")));
  } else if (type == "item.started") {
    std::string name;
    Json arguments;
    if (!codex_tool(entry, name, arguments)) return;
    std::string id = text_of(entry, "id");
    items.push_back(tool_started(id, name, arguments));
    if (!id.empty()) started_.insert(id);
  } else if (type == "item.completed") {
    std::string_view item_type = view_of(entry, "type");
    if (item_type == "agent_message") {
      std::string text = take_string(member(entry, "text"));
      text.erase(text.find_last_not_of(" \t\r\n") + 1);
      text.erase(0, text.find_first_not_of(" \t\r\n"));
      if (text.empty()) return;
      if (shown_text_) text.insert(0, "\n\n");
      shown_text_ = true;
      items.push_back(item(Kind::kText, std::move(text)));
    } else if (item_type == "reasoning") {
      std::string text = take_string(member(entry, "text"));
      text += "\n";
      items.push_back(item(Kind::kReasoning, std::move(text)));
    } else if (item_type == "error") {
      items.push_back(item(Kind::kNotice, text_of(entry, "message")));
    } else {
      std::string name;
      Json arguments;
      if (!codex_tool(entry, name, arguments)) return;
      std::string id = text_of(entry, "id");
      if (id.empty() || !started_.contains(id)) {
        items.push_back(tool_started(id, name, arguments));
        if (!id.empty()) started_.insert(id);
      }
      items.push_back(codex_tool_finished(entry, id));
    }
  } else if (type == "turn.completed") {
    items.push_back(item(Kind::kFinished));
  } else if (type == "turn.failed") {
    items.push_back(item(Kind::kError, error_message(line, "运行失败")));
  } else if (type == "error") {
    items.push_back(item(Kind::kNotice, text_of(line, "message")));
  }
}

void StreamParser::parse_gemini(const Json& line, std::vector<StreamItem>& items) {
  std::string_view type = view_of(line, "type");
  if (type == "init") {
    items.push_back(item(Kind::kSession, text_of(line, "session_id")));
  } else if (type == "message") {
    if (view_of(line, "role") != "assistant") return;
    std::string text = content_text(member(line, "content"));
    if (!text.empty()) items.push_back(item(Kind::kText, std::move(text)));
  } else if (type == "tool_use") {
    items.push_back(tool_started(text_of(line, "tool_id"), first_text(line, {"tool_name", "tool"}, "tool"),
                                 member(line, "parameters")));
  } else if (type == "tool_result") {
    if (view_of(line, "status") == "error")
      items.push_back(tool_finished(text_of(line, "tool_id"), text_of(member(line, "error"), "message"), false));
    else
      items.push_back(tool_finished(text_of(line, "tool_id"), content_text(member(line, "output")), true));
  } else if (type == "error") {
    items.push_back(item(Kind::kNotice, text_of(line, "message")));
  } else if (type == "result") {
    if (view_of(line, "status") == "error") items.push_back(item(Kind::kError, error_message(line, "运行失败")));
    else items.push_back(item(Kind::kFinished));
  }
}

void StreamParser::parse_agy(const Json& line, std::vector<StreamItem>& items) {
  std::string_view type = view_of(line, "type");
  if (type == "init") {
    items.push_back(item(Kind::kSession, text_of(line, "conversation_id")));
  } else if (type == "step_update") {
    // The step's members sit in "step_update"; older builds put them on the
    // line itself.
    const Json& nested = member(line, "step_update");
    const Json& step = nested.is_object() ? nested : line;
    std::string_view step_type = view_of(step, "step_type");
    if (step_type == "agent_response") {
      std::string thinking = take_string(member(step, "thinking_delta"));
      std::string text = take_string(member(step, "text_delta"));
      if (!thinking.empty()) items.push_back(item(Kind::kReasoning, std::move(thinking)));
      if (!text.empty()) items.push_back(item(Kind::kText, std::move(text)));
    } else if (step_type == "tool") {
      const Json& index = member(step, "step_index");
      std::string id = "agy";
      if (index.is_number_integer()) id += std::to_string(index.get<long long>());
      else if (index.is_string()) id += index.get_ref<const std::string&>();
      else if (!index.is_null()) id += dump_compact(index);
      if (!started_.contains(id)) {
        std::string name = text_of(member(step, "tool_info"), "name");
        if (name.empty()) name = first_text(step, {"tool_name", "tool"}, "tool");
        items.push_back(tool_started(id, name, member(step, "parameters")));
        started_.insert(id);
      }
      std::string_view state = view_of(step, "state");
      if (state == "DONE") {
        items.push_back(tool_finished(id, content_text(member(step, "output")), true));
      } else if (state == "ERROR" || state == "CANCELED" || state == "CANCELLED") {
        items.push_back(tool_finished(id, text_of(member(step, "error"), "message"), false));
      }
    }
  } else if (type == "result") {
    std::string session = text_of(line, "conversation_id");
    if (!session.empty()) items.push_back(item(Kind::kSession, session));
    const Json& denied = member(line, "denied_actions");
    if (denied.is_array() && !denied.empty()) {
      std::string actions;
      for (const auto& action : denied) {
        if (!actions.empty()) actions += "、";
        actions += action.is_string() ? action.get<std::string>() : dump_compact(action);
      }
      items.push_back(item(Kind::kNotice, "Antigravity 在当前权限下不能做这些操作：" + actions +
                                              "。需要的话到「设置 → 模型 → 这个 Antigravity」把权限改成「可改文件」或「完全放开」后再试"));
    }
    if (view_of(line, "status") != "SUCCESS") {
      std::string message = error_message(line, "运行失败");
      if (lowercase(message).find("authentication") != std::string::npos)
        message = "还没有在那台电脑上登录。请在那台电脑的终端里运行一次 agy，按提示用谷歌账号登录";
      items.push_back(item(Kind::kError, std::move(message)));
    } else {
      items.push_back(item(Kind::kFinished));
    }
  }
}

void StreamParser::parse_claude(const Json& line, std::vector<StreamItem>& items) {
  // Sub-agents report through the same stream; their steps are theirs.
  if (!member(line, "parent_tool_use_id").is_null()) return;
  std::string_view type = view_of(line, "type");
  if (type == "system") {
    if (view_of(line, "subtype") == "init") items.push_back(item(Kind::kSession, text_of(line, "session_id")));
  } else if (type == "stream_event") {
    const Json& event = member(line, "event");
    if (view_of(event, "type") != "content_block_delta") return;
    const Json& delta = member(event, "delta");
    std::string_view delta_type = view_of(delta, "type");
    if (delta_type == "text_delta") {
      std::string text = take_string(member(delta, "text"));
      if (!text.empty()) items.push_back(item(Kind::kText, std::move(text)));
    } else if (delta_type == "thinking_delta") {
      std::string thinking = take_string(member(delta, "thinking"));
      if (!thinking.empty()) items.push_back(item(Kind::kReasoning, std::move(thinking)));
    }
  } else if (type == "assistant" || type == "user") {
    const Json& content = member(member(line, "message"), "content");
    if (!content.is_array()) return;
    for (const auto& block : content) {
      std::string_view block_type = view_of(block, "type");
      if (type == "assistant" && block_type == "tool_use") {
        items.push_back(tool_started(text_of(block, "id"), first_text(block, {"name", "tool"}, "tool"),
                                     member(block, "input")));
      } else if (type == "user" && block_type == "tool_result") {
        bool failed = member(block, "is_error") == Json(true);
        items.push_back(tool_finished(text_of(block, "tool_use_id"), content_text(member(block, "content")), !failed));
      }
    }
  } else if (type == "result") {
    std::string session = text_of(line, "session_id");
    if (!session.empty()) items.push_back(item(Kind::kSession, session));
    const Json& denials = member(line, "permission_denials");
    if (denials.is_array() && !denials.empty()) {
      StreamItem refused = item(Kind::kDenials);
      refused.arguments = denials;
      items.push_back(std::move(refused));
    }
    std::string_view subtype = view_of(line, "subtype");
    if (member(line, "is_error") == Json(true) || (!subtype.empty() && subtype != "success")) {
      std::string message = text_of(line, "result");
      items.push_back(item(Kind::kError, message.empty() ? "运行失败" : message));
    } else {
      items.push_back(item(Kind::kFinished));
    }
  }
}

}  // namespace talvi
