// Process control (/api/reset, /api/quit), the route groups of the other
// files, and the routes of integrations: the MCP servers' status, test and
// import, the proxy test, and what computer use and updates support in this
// build.
#include "server/routes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "server/route_helpers.h"
#include "base/files.h"
#include "store/config.h"
#include "net/client.h"
#include "proxy/parse.h"
#include "proxy/ss.h"
#include "server/runs.h"
#include "store/sessions.h"
#include "front/tool_registry.h"
#include "tools/computer/tools.h"
#include "tools/mcp/pool.h"
#include "tools/mcp/tools.h"
#include "base/text.h"
#include "update/self_update.h"

namespace talvi {

namespace fs = std::filesystem;

std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

namespace {

// Removes `name` from the data home (a folder with its contents); a failure
// is noted as "{name}（{error}）".
void remove_entry(const fs::path& home, const std::string& name, std::vector<std::string>& failures) {
  std::error_code error;
  fs::remove_all(home / name, error);
  if (error) failures.push_back(name + "（" + error.message() + "）");
}

// Deletes the settings (all: everything) in the data home, then sets up a
// fresh home with the default settings. Answers the failures.
std::vector<std::string> reset_data_home(bool all) {
  fs::path home = data_home();
  std::vector<std::string> failures;
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    bool settings = name == "config.json" || name.starts_with("config.json.corrupt-") ||
                    (name.starts_with(".config.") && name.ends_with(".tmp")) || name == "mcp";
    if (all || settings) names.push_back(std::move(name));
  }
  if (error && error != std::errc::no_such_file_or_directory) failures.push_back(home.filename().string() + "（" + error.message() + "）");
  for (const auto& name : names) remove_entry(home, name, failures);

  for (const auto& dir : {home, sessions_dir(), skills_dir()})
    if (auto made = make_private_dir(dir); !made) failures.push_back(dir.filename().string() + "（" + made.error() + "）");
  if (auto saved = save_config(default_config()); !saved) failures.push_back("config.json（" + saved.error() + "）");
  return failures;
}

ServerReply reset(const Json& body) {
  bool all = body.value("all", Json(false)) == true;
  bool restart = body.value("restart", Json(false)) == true;
  run_registry().stop_all_and_wait(std::chrono::seconds(1));
  // The servers' processes must be gone before their folder is deleted.
  shutdown_tool_processes();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> failures = reset_data_home(all);

  // A program that embeds this one (TALVI_EXIT_WITH_PARENT) starts it itself.
  bool restarting = restart && !std::getenv("TALVI_EXIT_WITH_PARENT");
  Json answer = {{"ok", true}, {"restarting", restarting}};
  if (!failures.empty()) {
    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : "、") + failure;
    answer["warning"] = "已恢复默认设置，但有些文件没能删除：" + joined;
  }
  ServerReply reply = json_response(200, answer);
  if (restarting) reply.after = [] {
    shutdown_tool_processes();
    restart_into_pending_or_again();
  };
  return reply;
}

ServerReply quit() {
  ServerReply reply = json_response(200, {{"ok", true}});
  reply.after = [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Runs end first, so that their shell commands do not outlive us.
      run_registry().stop_all_and_wait(std::chrono::seconds(1));
      shutdown_tool_processes();
      std::fflush(nullptr);
      std::_Exit(0);  // not exit(): the other threads keep using static objects
    }).detach();
  };
  return reply;
}

// The permissions the helper asked the system for, shaped like the status:
// both false with "error" when the helper failed.
Json computer_request() {
  auto answer = computer::request_permissions();
  if (answer) return *answer;
  return {{"accessibility", false}, {"screen", false}, {"error", answer.error()}};
}

ServerReply computer_preview(const Json& body) {
  auto app = body.find("app");
  auto located = computer::preview_app(app != body.end() && app->is_string() ? app->get<std::string>() : std::string());
  if (!located) return json_error(400, located.error());
  return json_response(200, {{"ok", true}});
}

// The settings dialog's draft proxy settings, with node passwords it only has
// masked taken from the stored configuration; the stored ones without a draft.
Result<Proxy> draft_proxy(const Json& body, const Config& stored) {
  auto proxy = body.find("proxy");
  if (proxy == body.end() || !proxy->is_object()) return stored.proxy;
  auto draft = config_from_json(Json{{"profiles", Json::array()}, {"proxy", *proxy}});
  if (!draft) return fail("代理设置格式错误：" + draft.error());
  restore_secrets(*draft, stored);
  return std::move(draft->proxy);
}

ServerReply mcp_status() {
  Json answer = Json::object();
  for (auto& [id, status] : mcp::mcp_pool().status())
    answer[id] = {{"running", status.running}, {"tools", std::move(status.tools)}, {"error", std::move(status.error)}};
  return json_response(200, answer);
}

ServerReply mcp_test(const Json& body) {
  Config stored = load_config();
  auto server = body.find("server");
  if (server == body.end() || !server->is_object()) return json_error(400, "请填写启动命令");
  auto draft = config_from_json(Json{{"profiles", Json::array()}, {"mcp", Json::array({*server})}});
  if (!draft) return json_error(400, "MCP 服务格式错误：" + draft.error());
  if (draft->mcp.empty() || trim(draft->mcp.front().command).empty()) return json_error(400, "请填写启动命令");
  restore_secrets(*draft, stored);
  auto proxy = draft_proxy(body, stored);
  if (!proxy) return json_error(400, proxy.error());
  const McpServer& tested = draft->mcp.front();
  // Only a server the settings start anyway may stay running after its test.
  bool keep = std::any_of(stored.mcp.begin(), stored.mcp.end(),
                          [&](const McpServer& s) { return s.id == tested.id && s.enabled; });
  auto result = mcp::test_server(tested, *proxy, keep);
  if (!result) return json_error(500, result.error());
  return json_response(200, *result);
}

// The browsers that belong to one conversation each, with the server's name
// and the conversation's title.
ServerReply session_browsers() {
  Config config = load_config();
  std::map<std::string, std::string> titles;
  for (const SessionSummary& session : list_sessions()) titles[session.id] = session.title;
  Json browsers = Json::array();
  for (const auto& connection : mcp::mcp_pool().session_connections()) {
    std::string name = connection.server;
    for (const McpServer& server : config.mcp)
      if (server.id == connection.server && !trim(server.name).empty()) name = trim(server.name);
    auto title = titles.find(connection.session);
    browsers.push_back({{"server", connection.server},
                        {"session", connection.session},
                        {"name", name},
                        {"title", title != titles.end() ? title->second : std::string("（对话已删除）")},
                        {"age", connection.age},
                        {"idle", connection.idle},
                        {"closes_in", connection.closes_in}});
  }
  return json_response(200, {{"browsers", std::move(browsers)}});
}

ServerReply close_session_browser(const Json& body) {
  auto server = text_member(body, "server");
  auto session = text_member(body, "session");
  if (server && session && !session->empty()) mcp::mcp_pool().close({*server, *session});
  return json_response(200, {{"ok", true}});
}

ServerReply mcp_import(const Json& body) {
  auto servers = mcp::import_servers(text_member(body, "text").value_or(""));
  if (!servers) return json_error(400, servers.error());
  Config holder;
  holder.mcp = std::move(*servers);
  return json_response(200, {{"servers", config_to_json(holder)["mcp"]}});
}

ServerReply proxy_test(const Json& body) {
  auto settings = draft_proxy(body, load_config());
  if (!settings) return json_error(400, settings.error());
  ProxyTestOutcome outcome = test_proxy(*settings, text_member(body, "url").value_or(""));
  return json_response(outcome.http_status, outcome.body);
}

// Pasted links, Surge lines or a subscription, turned into nodes for the
// settings page's draft; nothing is stored. A paste may be as large as a
// request body, so the answer is written node by node instead of being built
// as one JSON tree first.
ServerReply parse_nodes_route(const Json& body) {
  proxy::ParsedNodes parsed = proxy::parse_nodes(text_member(body, "text").value_or(""));
  std::string out = "{\"nodes\":[";
  for (size_t i = 0; i < parsed.nodes.size(); ++i) {
    if (i > 0) out += ',';
    out += dump_compact(node_to_json(parsed.nodes[i]));
  }
  out += "],\"errors\":[";
  for (size_t i = 0; i < parsed.errors.size(); ++i) {
    if (i > 0) out += ',';
    out += dump_compact(Json(parsed.errors[i]));
  }
  out += "]}";
  return {200, "application/json; charset=utf-8", "no-store", std::move(out), false, {}};
}

Json proxy_meta() {
  Json kinds = Json::array();
  for (const auto& kind : proxy::kNodeKinds) kinds.push_back({{"id", kind.id}, {"name", kind.name}});
  Json methods = Json::array();
  for (std::string_view method : proxy::kSsMethods) methods.push_back(method);
  return {{"kinds", std::move(kinds)}, {"ss_methods", std::move(methods)}};
}

std::optional<ServerReply> integration_routes(const std::string& method, const std::string& path, const Json& body) {
  if (path.starts_with("/api/update/")) return update_routes(method, path, body);
  if (method == "GET") {
    if (path == "/api/computer/status") return json_response(200, computer::computer_status());
    if (path == "/api/mcp/status") return mcp_status();
    if (path == "/api/mcp/session_browsers") return session_browsers();
    if (path == "/api/proxy_meta") return json_response(200, proxy_meta());
    return std::nullopt;
  }
  if (method != "POST") return std::nullopt;
  if (path == "/api/computer/request") return json_response(200, computer_request());
  if (path == "/api/computer/preview") return computer_preview(body);
  if (path == "/api/mcp/session_browsers/close") return close_session_browser(body);
  if (path == "/api/test_proxy") return proxy_test(body);
  if (path == "/api/parse_nodes") return parse_nodes_route(body);
  if (path == "/api/mcp/test") return mcp_test(body);
  if (path == "/api/mcp/import") return mcp_import(body);
  return std::nullopt;
}

}  // namespace

std::optional<ServerReply> api_routes(ServerRequest& request) {
  for (auto group : {session_routes, settings_routes, file_routes})
    if (auto answer = group(request)) return answer;
  const std::string& method = request.head.method;
  const std::string& path = request.head.path;
  if (method == "POST" && path == "/api/reset") return reset(request.json);
  if (method == "POST" && path == "/api/quit") return quit();
  return integration_routes(method, path, request.json);
}

}  // namespace talvi
