// Settings: the configuration as the settings dialog reads and saves it, the
// memory text with the skills and tools shown beside it, and the model tests.
// The configuration is loaded afresh by every request; a save is
// load-change-save under the configuration's save lock (store/config.h).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "agent/paths.h"
#include "agent/probe.h"
#include "agent/registry.h"
#include "server/route_helpers.h"
#include "base/random.h"
#include "base/text.h"
#include "cli_agent/runner.h"
#include "store/config.h"
#include "store/knowledge.h"
#include "llm/client.h"
#include "net/client.h"
#include "store/sessions.h"
#include "tools/builtin.h"
#include "tools/mcp/pool.h"
#include "update/self_update.h"

namespace talvi {

namespace {

constexpr long kModelTestTimeoutSeconds = 30;

ServerReply save_settings(const Json& body) {
  // The page may hold a profile's key only in masked form; the signature it
  // sends was computed over the real key, so it is checked once the secrets
  // are restored rather than by the conversion.
  std::vector<std::optional<std::string>> sent_signatures;
  if (auto profiles = body.find("profiles"); profiles != body.end() && profiles->is_array()) {
    for (const Json& profile : *profiles) {
      std::optional<std::string> signature;
      if (profile.is_object()) signature = text_member(profile, "tested_signature");
      sent_signatures.push_back(std::move(signature));
    }
  }
  auto incoming = config_from_json(body);
  if (!incoming) return json_error(400, "配置格式错误：" + incoming.error());
  Config config = std::move(*incoming);
  Config stored = load_config();
  restore_secrets(config, stored);
  for (size_t i = 0; i < config.profiles.size(); ++i) {
    Profile& profile = config.profiles[i];
    profile.tested_signature.reset();
    if (i < sent_signatures.size() && sent_signatures[i] && *sent_signatures[i] == profile_signature(profile))
      profile.tested_signature = sent_signatures[i];
  }
  for (auto& server : config.mcp)
    if (server.id.empty()) server.id = "mcp-" + random_hex(8);

  std::set<std::string> ids;
  for (const auto& server : config.mcp)
    if (!ids.insert(server.id).second) return json_error(400, "MCP 服务 ID 重复");
  ids.clear();
  for (const auto& profile : config.profiles)
    if (profile.id.empty() || !ids.insert(profile.id).second) return json_error(400, "模型配置 ID 重复或为空");
  // The agent writes files: a default folder that is not there would send
  // every new conversation to work somewhere the user did not choose.
  if (auto chosen = check_chosen_workdir(config.agent.workdir); !chosen) return json_error(400, chosen.error());
  if (config.proxy.mode == "custom") {
    if (auto address = parse_proxy_address(config.proxy.url); !address) return json_error(400, address.error());
  }
  if (auto saved = save_config(config); !saved) return json_error(500, saved.error());
  // Servers removed, switched off or started differently now end.
  mcp::mcp_pool().apply_server_changes(stored.mcp, config.mcp);
  return json_response(200, {{"ok", true}, {"config", config_to_json(masked_config(config))}});
}

ServerReply memory_page() {
  Json skills = Json::array();
  for (const auto& skill : list_skills())
    skills.push_back({{"name", skill.name}, {"description", skill.description}, {"path", skill.main_file.string()}});
  // Every built-in tool, whether or not the settings switch it off: the
  // dialog shows a box for each. No MCP server is started for this.
  Config config = load_config();
  config.agent.tools_enabled = true;
  config.agent.disabled_tools.clear();
  ToolRegistry builtin;
  builtin.add(builtin_family());
  Json tools = Json::array();
  for (const Json& definition : builtin.build_tool_list(config)) {
    Json description = definition.value("function", Json::object()).value("description", Json(""));
    tools.push_back({{"name", tool_name(definition)}, {"description", description}});
  }
  return json_response(200, {{"text", read_memory()},
                             {"skills", std::move(skills)},
                             {"home", data_home().string()},
                             {"version", kVersion},
                             {"tools", std::move(tools)}});
}

ServerReply save_memory(const Json& body) {
  std::string text = text_member(body, "text").value_or("");
  if (auto written = write_memory(text); !written) return json_error(500, written.error());
  return json_response(200, {{"ok", true}});
}

// The profile under test and the configuration whose proxy it is tested
// through: both as the request sends them, with masked secrets (the
// profile's key and headers, the nodes' passwords) taken from the stored
// configuration. Without a "proxy" the stored proxy settings are used.
struct ModelTest {
  Profile profile;
  Config config;
};

std::string normalised_address(std::string_view base_url) {
  std::string address(trim(base_url));
  while (address.ends_with('/')) address.pop_back();
  return address;
}

// A masked key or header value that the dialog sent back is filled in from
// the stored profiles only for the address it was stored with: a test of a
// profile whose address was changed must not carry the stored key to the new
// server.
bool secrets_stay_with_their_address(const Profile& as_sent, const Profile& restored, const Config& stored) {
  std::vector<std::string> filled;
  if (is_masked_secret(as_sent.api_key) && restored.api_key != as_sent.api_key) filled.push_back(restored.api_key);
  for (const auto& [name, value] : as_sent.headers)
    if (auto now = restored.headers.find(name); is_masked_secret(value) && now != restored.headers.end() && now->second != value)
      filled.push_back(now->second);
  std::string address = normalised_address(restored.base_url);
  for (const std::string& secret : filled) {
    bool kept = std::any_of(stored.profiles.begin(), stored.profiles.end(), [&](const Profile& p) {
      if (p.kind == "cli" || normalised_address(p.base_url) != address) return false;
      if (p.api_key == secret) return true;
      return std::any_of(p.headers.begin(), p.headers.end(), [&](const auto& header) { return header.second == secret; });
    });
    if (!kept) return false;
  }
  return true;
}

RouteResult<ModelTest> model_test_input(const Json& body) {
  auto profile = body.find("profile");
  if (profile == body.end() || !profile->is_object()) return refuse(400, "缺少模型配置");
  Config stored = load_config();
  Json draft = {{"profiles", Json::array({*profile})}};
  if (auto proxy = body.find("proxy"); proxy != body.end() && proxy->is_object()) draft["proxy"] = *proxy;
  auto incoming = config_from_json(draft);
  if (!incoming) return refuse(400, "配置格式错误：" + incoming.error());
  if (!draft.contains("proxy")) incoming->proxy = stored.proxy;
  Profile as_sent = incoming->profiles.front();
  restore_secrets(*incoming, stored);
  if (!secrets_stay_with_their_address(as_sent, incoming->profiles.front(), stored))
    return refuse(400, "接口地址已更改，请重新填写 API Key（以及含密钥的请求头）后再测试");
  ModelTest test{incoming->profiles.front(), std::move(*incoming)};
  return test;
}

ServerReply list_models_route(const Json& body) {
  auto input = model_test_input(body);
  if (!input) return error_reply(input.error());
  const Profile& profile = input->profile;
  if (profile.kind == "cli") {
    auto models = list_cli_models(profile);
    if (!models) return json_error(400, models.error());
    Json ids = Json::array(), names = Json::array();
    for (const auto& model : *models) {
      ids.push_back(model.id);
      names.push_back(model.name);
    }
    return json_response(200, {{"models", std::move(ids)}, {"names", std::move(names)}});
  }
  auto models = list_models(profile, input->config);
  // Without an address nothing was asked: the request was incomplete.
  if (!models) return json_error(trim(profile.base_url).empty() ? 400 : 500, models.error());
  return json_response(200, {{"models", *models}});
}

// The probe's time limit for all its requests together: the test's own
// limit, or TALVI_MODEL_PROBE_SECONDS (read at each test) for tests of a
// service that never answers.
std::chrono::milliseconds probe_time_limit() {
  long seconds = kModelTestTimeoutSeconds;
  if (const char* text = std::getenv("TALVI_MODEL_PROBE_SECONDS")) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= kModelTestTimeoutSeconds) seconds = value;
  }
  return std::chrono::seconds(seconds);
}

// Whether the page has closed the connection (the dialog was closed): the
// request has been read whole, so only the connection's end can arrive.
bool client_went_away(int fd) {
  if (fd < 0) return false;
  pollfd watch{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&watch, 1, 0) <= 0) return false;
  char byte;
  return (watch.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

long long milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

ServerReply test_model_route(const Json& body, int fd) {
  auto input = model_test_input(body);
  if (!input) return error_reply(input.error());
  const Profile& profile = input->profile;
  auto start = std::chrono::steady_clock::now();
  if (profile.kind == "cli") {
    auto version = agent_version(profile);
    if (!version) return json_error(500, version.error());
    return json_response(200, {{"ok", true},
                               {"ms", milliseconds_since(start)},
                               {"version", *version},
                               {"tested_signature", profile_signature(profile)}});
  }
  if (trim(profile.base_url).empty() || trim(profile.model).empty())
    return json_error(400, "请填写接口地址和模型名称");
  Json messages = Json::array({Json{{"role", "user"}, {"content", "Reply with OK only."}}});
  auto reply = complete_once(profile, input->config, messages, kModelTestTimeoutSeconds);
  if (!reply) return json_error(500, reply.error());
  if (trim(*reply).empty()) return json_error(500, "模型没有返回可用的回复");
  long long ms = milliseconds_since(start);
  // What the service can really do; nothing is changed in the settings.
  auto probe = run_probe(profile, input->config, {probe_time_limit(), [fd] { return client_went_away(fd); }});
  if (!probe) return json_error(499, "测试已取消");
  return json_response(200, {{"ok", true}, {"ms", ms}, {"tested_signature", profile_signature(profile)}, {"probe", *probe}});
}

}  // namespace

std::optional<ServerReply> settings_routes(ServerRequest& request) {
  const std::string& method = request.head.method;
  const std::string& path = request.head.path;
  const Json& body = request.json;
  if (method == "GET") {
    if (path == "/api/config") return json_response(200, config_to_json(masked_config(load_config())));
    if (path == "/api/memory") return memory_page();
    return std::nullopt;
  }
  if (method != "POST") return std::nullopt;
  if (path == "/api/config") return save_settings(body);
  if (path == "/api/memory") return save_memory(body);
  if (path == "/api/pick_folder") return json_error(501, "当前系统不支持弹出文件夹选择框，请直接输入路径");
  if (path == "/api/models") return list_models_route(body);
  if (path == "/api/test_model") return test_model_route(body, request.fd);
  return std::nullopt;
}

}  // namespace talvi
