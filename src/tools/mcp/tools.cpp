#include "tools/mcp/tools.h"

#include <algorithm>
#include <set>
#include <thread>

#include "agent/approval.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/mcp/browser.h"
#include "tools/mcp/launch.h"

namespace talvi::mcp {

namespace {

constexpr size_t kMaxName = 64;
constexpr size_t kDescriptionCharacters = 1500;
constexpr size_t kResultCharacters = 100000;
constexpr long kCallSeconds = 300;

// Every character that is not an ASCII letter, digit or "-" becomes one "_"
// (a Chinese character is one, not three). A byte that begins no valid UTF-8
// sequence counts as a character of its own.
std::string sanitize(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    if (length > 1 && !utf8_valid(text.substr(i, length))) length = 1;
    out += '_';
    i += length;
  }
  return out;
}

// The server's name, else its id: what the user sees.
std::string display_label(const McpServer& server) {
  std::string name = trim(server.name);
  return name.empty() ? server.id : name;
}

std::string name_label(const McpServer& server) {
  std::string label = sanitize(trim(server.name).empty() ? server.id : trim(server.name));
  if (label.find_first_not_of('_') == std::string::npos) label = sanitize(server.id);
  return label;
}

std::string string_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What the server's tools are for this run: the live connections only.
std::vector<std::pair<McpServer, Json>> live_tool_lists(const RunContext& context) {
  std::vector<std::pair<McpServer, Json>> lists;
  if (!context.config) return lists;
  StartContext start = start_context(context);
  for (const McpServer& server : context.config->mcp) {
    if (!server.enabled) continue;
    if (auto connection = mcp_pool().live(start, server)) lists.emplace_back(server, connection->tools);
  }
  return lists;
}

}  // namespace

std::vector<McpToolBinding> name_bindings(const std::vector<std::pair<McpServer, Json>>& servers) {
  std::vector<McpToolBinding> bindings;
  std::set<std::string> taken;
  for (const auto& [server, tools] : servers) {
    if (!tools.is_array()) continue;
    std::string label = name_label(server);
    for (const Json& tool : tools) {
      if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
      std::string tool_name = tool["name"].get<std::string>();
      std::string candidate = "mcp__" + label + "__" + sanitize(tool_name);
      if (candidate.size() > kMaxName) candidate = candidate.substr(0, 57) + "_" + blake3_hex(candidate).substr(0, 6);
      if (taken.contains(candidate))
        candidate = candidate.substr(0, 57) + "_" + blake3_hex(server.id + " " + tool_name).substr(0, 6);
      taken.insert(candidate);
      bindings.push_back({std::move(candidate), server, std::move(tool_name), tool});
    }
  }
  return bindings;
}

ToolDefinition tool_definition(const McpToolBinding& binding) {
  std::string description = utf8_prefix(string_field(binding.tool, "description"), kDescriptionCharacters);
  Json parameters = Json::object();
  if (auto schema = binding.tool.find("inputSchema"); schema != binding.tool.end() && schema->is_object())
    parameters = *schema;
  if (!parameters.contains("type")) parameters["type"] = "object";
  if (!parameters.contains("properties")) parameters["properties"] = Json::object();
  return {{"type", "function"},
          {"function",
           {{"name", binding.name},
            {"description", "[MCP · " + display_label(binding.server) + "] " + description},
            {"parameters", std::move(parameters)}}}};
}

std::string result_text(const Json& result) {
  std::vector<std::string> pieces;
  if (result.is_object()) {
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
      for (const Json& item : *content) {
        std::string type = string_field(item, "type");
        if (type == "text") {
          pieces.push_back(string_field(item, "text"));
        } else if (type == "image") {
          pieces.push_back("[图片 " + string_field(item, "mimeType") + "]");
        } else if (type == "audio") {
          pieces.push_back("[音频 " + string_field(item, "mimeType") + "]");
        } else if (type == "resource_link") {
          pieces.push_back("[资源] " + string_field(item, "name") + " " + string_field(item, "uri"));
        } else if (type == "resource") {
          const Json resource = item.contains("resource") ? item["resource"] : Json::object();
          std::string uri = string_field(resource, "uri");
          if (resource.is_object() && resource.contains("text") && resource["text"].is_string())
            pieces.push_back("[资源 " + uri + "]\n" + resource["text"].get<std::string>());
          else
            pieces.push_back("[二进制资源 " + uri + "]");
        }
      }
    }
    if (pieces.empty())
      if (auto structured = result.find("structuredContent"); structured != result.end() && !structured->is_null())
        pieces.push_back(dump_compact(*structured));
  }
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) text += (i ? "\n" : "") + pieces[i];
  if (pieces.empty()) return "（工具没有返回内容）";
  if (text.size() > kResultCharacters && utf8_length(text) > kResultCharacters)
    return utf8_prefix(text, kResultCharacters) + "\n…（结果过长，已截断）";
  return text;
}

Result<Json> structured_call(McpConnection& connection, const std::string& tool, const Json& arguments,
                             long timeout_seconds, const std::atomic<bool>* stop) {
  Json params = {{"name", tool}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
  auto result = connection.request("tools/call", params, timeout_seconds, stop);
  connection.touch();
  if (!result) return fail(result.error());
  bool is_error = result->is_object() && result->value("isError", Json(false)) == true;
  if (is_error) {
    if (auto structured = result->find("structuredContent"); structured != result->end() && structured->is_object())
      if (auto refusal = structured->find("refusal"); refusal != structured->end() && refusal->is_string())
        return fail(refusal->get<std::string>());
    return fail(result_text(*result));
  }
  if (result->is_object())
    if (auto structured = result->find("structuredContent"); structured != result->end()) return *structured;
  return Json(result_text(*result));
}

StartContext start_context(const RunContext& context) {
  StartContext start;
  start.session_id = context.session_id;
  if (context.config) start.session_proxy = context.config->proxy;
  start.shared_proxy = context.shared_proxy ? *context.shared_proxy : start.session_proxy;
  return start;
}

std::vector<ToolDefinition> turn_definitions(const RunContext& context) {
  std::vector<ToolDefinition> definitions;
  if (!context.config) return definitions;
  std::vector<McpServer> enabled;
  for (const McpServer& server : context.config->mcp)
    if (server.enabled) enabled.push_back(server);
  mcp_pool().prune(enabled);
  if (enabled.empty()) return definitions;

  // Running servers are taken as they are; the others start each on a
  // thread of its own. The list keeps configuration order.
  StartContext start = start_context(context);
  std::vector<std::shared_ptr<McpConnection>> connections(enabled.size());
  std::vector<size_t> missing;
  for (size_t i = 0; i < enabled.size(); ++i)
    if (!(connections[i] = mcp_pool().ready(start, enabled[i]))) missing.push_back(i);
  auto start_one = [&](size_t i) {
    if (auto connection = mcp_pool().get_or_start(start, enabled[i], false)) connections[i] = std::move(*connection);
  };
  if (missing.size() == 1) {
    start_one(missing.front());
  } else if (!missing.empty()) {
    std::vector<std::thread> starters;
    for (size_t k = 1; k < missing.size(); ++k) starters.emplace_back(start_one, missing[k]);
    start_one(missing.front());
    for (auto& starter : starters) starter.join();
  }

  std::vector<std::pair<McpServer, Json>> lists;
  for (size_t i = 0; i < enabled.size(); ++i)
    if (connections[i]) lists.emplace_back(enabled[i], connections[i]->tools);
  for (const McpToolBinding& binding : name_bindings(lists)) definitions.push_back(tool_definition(binding));
  return definitions;
}

ToolOutcome call_tool(RunContext& context, const std::string& name, const Json& arguments) {
  std::vector<McpToolBinding> bindings = name_bindings(live_tool_lists(context));
  auto binding = std::find_if(bindings.begin(), bindings.end(), [&](const McpToolBinding& b) { return b.name == name; });
  if (binding == bindings.end()) return ToolOutcome::failed("找不到 MCP 工具 " + name + "（服务可能已停用或断开）");
  const McpServer& server = binding->server;

  bool read_only = false;
  if (auto annotations = binding->tool.find("annotations");
      annotations != binding->tool.end() && annotations->is_object())
    read_only = annotations->value("readOnlyHint", Json(false)) == true;
  bool harmless = server.auto_approve || (server.trusts_read_only() && read_only);
  Json call_arguments = arguments.is_object() ? arguments : Json::object();
  std::string label = display_label(server);
  auto approved = ask_approval(context, "mcp:" + server.id, "调用 MCP 工具 " + label + " · " + binding->tool_name,
                               "服务：" + label + "\n工具：" + binding->tool_name + "\n\n" + dump_pretty(call_arguments),
                               harmless);
  if (!approved) return ToolOutcome::rejected(approved.error());

  auto connection = mcp_pool().get_or_start(start_context(context), server, false);
  if (!connection) return ToolOutcome::failed(connection.error());
  auto result = (*connection)->request("tools/call", {{"name", binding->tool_name}, {"arguments", call_arguments}},
                                       kCallSeconds, context.stop);
  (*connection)->touch();
  // A browser tool that failed for want of a browser says what to install.
  auto hint = [&] { return missing_browser_hint(server, browser_host(current_augmented_path())); };
  if (!result) return ToolOutcome::failed(result.error() + hint());
  std::string text = rewrite_result_paths(result_text(*result), server_workdir(server));
  if (result->is_object() && result->value("isError", Json(false)) == true)
    return ToolOutcome::failed("工具返回错误：" + text + hint());
  return ToolOutcome::ok(std::move(text));
}

ToolFamily mcp_family() {
  ToolFamily family;
  family.list = [](const RunContext& context, std::vector<ToolDefinition>& out) {
    for (auto& definition : turn_definitions(context)) out.push_back(std::move(definition));
  };
  family.owns = [](std::string_view name) { return name.starts_with("mcp__"); };
  family.dispatch = call_tool;
  return family;
}

Result<std::vector<McpServer>> import_servers(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail("不是有效的 JSON：" + parsed.error());
  if (!parsed->is_object()) return fail("找不到 mcpServers");
  Json entries;
  if (parsed->contains("mcpServers")) entries = (*parsed)["mcpServers"];
  else if (parsed->contains("servers")) entries = (*parsed)["servers"];
  else if (parsed->contains("command")) entries = Json{{"", *parsed}};
  else return fail("找不到 mcpServers");
  if (!entries.is_object()) return fail("找不到 mcpServers");

  auto as_text = [](const Json& value) { return value.is_string() ? value.get<std::string>() : dump_compact(value); };
  std::vector<McpServer> servers;
  for (const auto& [name, entry] : entries.items()) {
    if (!entry.is_object()) return fail("「" + name + "」的配置不是 JSON 对象");
    if (!entry.contains("command") && entry.contains("url"))
      return fail("「" + name + "」是远程（HTTP）服务，目前只支持本地启动的服务");
    McpServer server;
    server.id = "mcp-" + random_hex(8);
    server.name = name;
    server.command = entry.contains("command") ? as_text(entry["command"]) : std::string();
    if (entry.contains("args")) {
      if (!entry["args"].is_array()) return fail("「" + name + "」的 args 必须是数组");
      for (const Json& arg : entry["args"]) server.args.push_back(as_text(arg));
    }
    if (entry.contains("env")) {
      if (!entry["env"].is_object()) return fail("「" + name + "」的 env 必须是对象");
      for (const auto& [key, value] : entry["env"].items()) server.env[key] = as_text(value);
    }
    if (entry.contains("cwd") && entry["cwd"].is_string()) server.cwd = entry["cwd"].get<std::string>();
    server.enabled = entry.value("disabled", Json(false)) != true;
    servers.push_back(std::move(server));
  }
  if (servers.empty()) return fail("没有找到可导入的服务");
  return servers;
}

}  // namespace talvi::mcp
