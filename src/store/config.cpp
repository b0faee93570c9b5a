#include "store/config.h"
#include "base/text.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>

#include "base/files.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/utf8.h"
#include "store/sessions.h"

namespace talvi {

namespace {

constexpr std::string_view kBullets = "••••••";  // six U+2022, 18 bytes

// Serialises every save of config.json in this process.
std::mutex g_save_mutex;

// Reads the members of one JSON object into a record, with the record's path
// ("agent", "profiles[2]") for error texts. A missing key keeps the default.
class Fields {
 public:
  Fields(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  Status text(const char* key, std::string& out) const {
    return read(key, "字符串", [&](const Json& v) { return v.is_string() && (out = v.get<std::string>(), true); });
  }
  Status flag(const char* key, bool& out) const {
    return read(key, "布尔值", [&](const Json& v) { return v.is_boolean() && (out = v.get<bool>(), true); });
  }
  template <class Unsigned>
  Status number(const char* key, Unsigned& out) const {
    return read(key, "非负整数", [&](const Json& v) {
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
      auto value = v.get<std::uint64_t>();
      if (value > std::numeric_limits<Unsigned>::max()) return false;
      out = static_cast<Unsigned>(value);
      return true;
    });
  }
  Status texts(const char* key, std::vector<std::string>& out) const {
    return read(key, "字符串数组", [&](const Json& v) {
      if (!v.is_array()) return false;
      std::vector<std::string> items;
      for (const auto& item : v) {
        if (!item.is_string()) return false;
        items.push_back(item.get<std::string>());
      }
      out = std::move(items);
      return true;
    });
  }
  Status text_map(const char* key, std::map<std::string, std::string>& out) const {
    return read(key, "字符串对象", [&](const Json& v) {
      if (!v.is_object()) return false;
      std::map<std::string, std::string> items;
      for (const auto& [name, item] : v.items()) {
        if (!item.is_string()) return false;
        items[name] = item.get<std::string>();
      }
      out = std::move(items);
      return true;
    });
  }
  Status optional_text(const char* key, std::optional<std::string>& out) const {
    if (is_null(key)) return {};
    std::string value;
    if (auto status = text(key, value); !status) return status;
    if (object_.contains(key)) out = std::move(value);
    return {};
  }
  Status optional_flag(const char* key, std::optional<bool>& out) const {
    if (is_null(key)) return {};
    bool value = false;
    if (auto status = flag(key, value); !status) return status;
    if (object_.contains(key)) out = value;
    return {};
  }
  // Nested record or array of records, converted by `convert`.
  Status nested(const char* key, const std::function<Status(const Json&, const std::string&)>& convert) const {
    auto found = object_.find(key);
    if (found == object_.end()) return {};
    return convert(*found, where_.empty() ? key : where_ + "." + key);
  }

 private:
  bool is_null(const char* key) const {
    auto found = object_.find(key);
    return found != object_.end() && found->is_null();
  }
  template <class Accept>
  Status read(const char* key, const char* expected, Accept accept) const {
    auto found = object_.find(key);
    if (found == object_.end()) return {};
    if (accept(*found)) return {};
    std::string name = where_.empty() ? key : where_ + "." + key;
    return fail("配置项 " + name + " 的类型不对：应为" + expected);
  }

  const Json& object_;
  std::string where_;
};

Status need_object(const Json& value, const std::string& where) {
  if (value.is_object()) return {};
  return fail("配置项 " + where + " 的类型不对：应为对象");
}

#define TRY(expression)                                   \
  do {                                                    \
    if (auto status_ = (expression); !status_) return status_; \
  } while (0)

Status read_profile(const Json& value, const std::string& where, Profile& p) {
  TRY(need_object(value, where));
  Fields f(value, where);
  TRY(f.text("id", p.id));
  TRY(f.text("name", p.name));
  TRY(f.text("base_url", p.base_url));
  TRY(f.text("api_key", p.api_key));
  TRY(f.text("model", p.model));
  TRY(f.text("tool_mode", p.tool_mode));
  TRY(f.text_map("headers", p.headers));
  TRY(f.optional_text("tested_signature", p.tested_signature));
  TRY(f.flag("vision", p.vision));
  TRY(f.number("context_window", p.context_window));
  TRY(f.text("kind", p.kind));
  TRY(f.text("cli", p.cli));
  TRY(f.text("host", p.host));
  TRY(f.text("workdir", p.workdir));
  TRY(f.text("permission", p.permission));
  TRY(f.text("command", p.command));
  return {};
}

Status read_node(const Json& value, const std::string& where, Node& n) {
  TRY(need_object(value, where));
  Fields f(value, where);
  TRY(f.text("id", n.id));
  TRY(f.text("name", n.name));
  TRY(f.text("kind", n.kind));
  TRY(f.text("server", n.server));
  TRY(f.number("port", n.port));
  TRY(f.text("username", n.username));
  TRY(f.text("password", n.password));
  TRY(f.text("method", n.method));
  TRY(f.text("sni", n.sni));
  TRY(f.flag("skip_cert_verify", n.skip_cert_verify));
  return {};
}

template <class Record>
Status read_array(const Json& value, const std::string& where, std::vector<Record>& out,
                  Status (*read_one)(const Json&, const std::string&, Record&)) {
  if (!value.is_array()) return fail("配置项 " + where + " 的类型不对：应为数组");
  std::vector<Record> items;
  for (size_t i = 0; i < value.size(); ++i) {
    Record record;
    TRY(read_one(value[i], where + "[" + std::to_string(i) + "]", record));
    items.push_back(std::move(record));
  }
  out = std::move(items);
  return {};
}

Status read_proxy(const Json& value, const std::string& where, Proxy& p) {
  TRY(need_object(value, where));
  Fields f(value, where);
  TRY(f.text("mode", p.mode));
  TRY(f.text("url", p.url));
  TRY(f.text("no_proxy", p.no_proxy));
  TRY(f.nested("nodes", [&](const Json& v, const std::string& w) { return read_array(v, w, p.nodes, read_node); }));
  TRY(f.text("node", p.node));
  TRY(f.flag("apply_to_shell", p.apply_to_shell));
  return {};
}

Status read_agent(const Json& value, const std::string& where, Agent& a) {
  TRY(need_object(value, where));
  Fields f(value, where);
  TRY(f.text("workdir", a.workdir));
  TRY(f.text("confirm_mode", a.confirm_mode));
  TRY(f.flag("tools_enabled", a.tools_enabled));
  TRY(f.texts("disabled_tools", a.disabled_tools));
  TRY(f.number("max_steps", a.max_steps));
  if (auto found = value.find("temperature"); found != value.end()) a.temperature = *found;
  TRY(f.text("system_prompt", a.system_prompt));
  TRY(f.flag("computer_use", a.computer_use));
  TRY(f.flag("computer_confirm_default", a.computer_confirm_default));
  TRY(f.flag("computer_overlay", a.computer_overlay));
  TRY(f.flag("computer_preview_zoom", a.computer_preview_zoom));
  TRY(f.flag("computer_cua_driver", a.computer_cua_driver));
  TRY(f.texts("always_allow", a.always_allow));
  TRY(f.flag("auto_update", a.auto_update));
  return {};
}

Status read_mcp(const Json& value, const std::string& where, McpServer& m) {
  TRY(need_object(value, where));
  Fields f(value, where);
  TRY(f.text("id", m.id));
  TRY(f.text("name", m.name));
  TRY(f.text("command", m.command));
  TRY(f.texts("args", m.args));
  TRY(f.text_map("env", m.env));
  TRY(f.text("cwd", m.cwd));
  TRY(f.flag("enabled", m.enabled));
  TRY(f.flag("auto_approve", m.auto_approve));
  TRY(f.optional_flag("trust_read_only", m.trust_read_only));
  return {};
}

#undef TRY

Json map_to_json(const std::map<std::string, std::string>& map) {
  Json object = Json::object();
  for (const auto& [name, value] : map) object[name] = value;
  return object;
}

Json profile_to_json(const Profile& p) {
  Json o = {{"id", p.id}, {"name", p.name}, {"base_url", p.base_url}, {"api_key", p.api_key},
            {"model", p.model}, {"tool_mode", p.tool_mode}};
  if (!p.headers.empty()) o["headers"] = map_to_json(p.headers);
  if (p.tested_signature) o["tested_signature"] = *p.tested_signature;
  o["vision"] = p.vision;
  if (p.context_window != 0) o["context_window"] = p.context_window;
  for (auto [key, value] : {std::pair{"kind", &p.kind}, {"cli", &p.cli}, {"host", &p.host},
                            {"workdir", &p.workdir}, {"permission", &p.permission}, {"command", &p.command}})
    if (!value->empty()) o[key] = *value;
  return o;
}

Json agent_to_json(const Agent& a) {
  return {{"workdir", a.workdir},
          {"confirm_mode", a.confirm_mode},
          {"tools_enabled", a.tools_enabled},
          {"disabled_tools", a.disabled_tools},
          {"max_steps", a.max_steps},
          {"temperature", a.temperature},
          {"system_prompt", a.system_prompt},
          {"computer_use", a.computer_use},
          {"computer_confirm_default", a.computer_confirm_default},
          {"computer_overlay", a.computer_overlay},
          {"computer_preview_zoom", a.computer_preview_zoom},
          {"computer_cua_driver", a.computer_cua_driver},
          {"always_allow", a.always_allow},
          {"auto_update", a.auto_update},
          {"computer_overlay_confirmed", true}};
}

Json mcp_to_json(const McpServer& m) {
  Json o = {{"id", m.id}, {"name", m.name}, {"command", m.command}, {"args", m.args}};
  if (!m.env.empty()) o["env"] = map_to_json(m.env);
  o["cwd"] = m.cwd;
  o["enabled"] = m.enabled;
  o["auto_approve"] = m.auto_approve;
  if (m.trust_read_only) o["trust_read_only"] = *m.trust_read_only;
  return o;
}

std::string corrupt_backup_name(const std::filesystem::path& path) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return path.filename().string() + ".corrupt-" + std::to_string(seconds < 0 ? 0 : seconds);
}

// Finds the stored secret whose mask equals `masked`: in the record with the
// same id first, then in every stored record in order.
template <class Record, class Get>
std::optional<std::string> find_secret(const std::vector<Record>& stored, const std::string& id,
                                       const std::string& masked, Get get) {
  for (const auto& record : stored) {
    if (record.id != id) continue;
    if (auto value = get(record); value && mask_secret(*value) == masked) return *value;
    break;
  }
  for (const auto& record : stored)
    if (auto value = get(record); value && mask_secret(*value) == masked) return *value;
  return std::nullopt;
}

bool is_masked(const std::string& text) { return is_masked_secret(text); }

template <class Record>
void restore_map(std::vector<Record>& incoming, const std::vector<Record>& stored,
                 std::map<std::string, std::string> Record::*member) {
  for (auto& record : incoming)
    for (auto& [name, value] : record.*member) {
      if (!is_masked(value)) continue;
      auto found = find_secret(stored, record.id, value, [&](const Record& r) -> std::optional<std::string> {
        auto it = (r.*member).find(name);
        if (it == (r.*member).end()) return std::nullopt;
        return it->second;
      });
      if (found) value = *found;
    }
}

}  // namespace

Json node_to_json(const Node& n) {
  return {{"id", n.id},       {"name", n.name},         {"kind", n.kind},     {"server", n.server},
          {"port", n.port},   {"username", n.username}, {"password", n.password}, {"method", n.method},
          {"sni", n.sni},     {"skip_cert_verify", n.skip_cert_verify}};
}

Agent::Agent() : workdir(home_dir().string()) {}

bool McpServer::trusts_read_only() const {
  if (trust_read_only) return *trust_read_only;
  for (const auto& arg : args)
    if (arg == "@playwright/mcp" || arg.starts_with("@playwright/mcp@")) return true;
  return false;
}

std::vector<Profile> builtin_profiles() {
  auto make = [](std::string id, std::string name, std::string base_url, std::string api_key, std::string model) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.base_url = std::move(base_url);
    p.api_key = std::move(api_key);
    p.model = std::move(model);
    p.tool_mode = "auto";
    return p;
  };
  return {make("deepseek", "DeepSeek", "https://api.deepseek.com/v1", "", "deepseek-chat"),
          make("qwen", "通义千问", "https://dashscope.aliyuncs.com/compatible-mode/v1", "", "qwen-plus"),
          make("openai", "OpenAI", "https://api.openai.com/v1", "", "gpt-4o-mini"),
          make("ollama", "Ollama 本地", "http://localhost:11434/v1", "ollama", "qwen2.5:7b")};
}

Config default_config() {
  Config config;
  config.profiles = builtin_profiles();
  return config;
}

Result<Config> config_from_json(const Json& value) {
  if (!value.is_object()) return fail("配置文件的顶层应为 JSON 对象");
  Config config;
  config.profiles = builtin_profiles();
  Fields f(value, "");
  Status status = f.text("active", config.active);
  if (status) status = f.nested("profiles", [&](const Json& v, const std::string& w) {
    return read_array(v, w, config.profiles, read_profile);
  });
  if (status) status = f.nested("proxy", [&](const Json& v, const std::string& w) { return read_proxy(v, w, config.proxy); });
  if (status) status = f.nested("agent", [&](const Json& v, const std::string& w) { return read_agent(v, w, config.agent); });
  if (status) status = f.nested("mcp", [&](const Json& v, const std::string& w) { return read_array(v, w, config.mcp, read_mcp); });
  if (!status) return fail(status.error());

  // An old file may carry only the former on/off switch for confirmations.
  auto agent = value.find("agent");
  if (agent != value.end() && !agent->contains("confirm_mode")) {
    auto legacy = agent->find("confirm_shell");
    if (legacy != agent->end() && legacy->is_boolean() && !legacy->get<bool>()) config.agent.confirm_mode = "never";
  }
  auto& mode = config.agent.confirm_mode;
  if (mode != "always" && mode != "smart" && mode != "never") mode = "smart";
  for (auto& profile : config.profiles) {
    if (profile.tool_mode.empty()) profile.tool_mode = "auto";
    if (profile.tested_signature && *profile.tested_signature != profile_signature(profile))
      profile.tested_signature.reset();
  }
  if (config.agent.max_steps == 0) config.agent.max_steps = 30;
  if (config.agent.max_steps > 200) config.agent.max_steps = 200;
  return config;
}

Json config_to_json(const Config& config) {
  Json profiles = Json::array();
  for (const auto& p : config.profiles) profiles.push_back(profile_to_json(p));
  Json nodes = Json::array();
  for (const auto& n : config.proxy.nodes) nodes.push_back(node_to_json(n));
  Json mcp = Json::array();
  for (const auto& m : config.mcp) mcp.push_back(mcp_to_json(m));
  const Proxy& proxy = config.proxy;
  return {{"active", config.active},
          {"profiles", std::move(profiles)},
          {"proxy",
           {{"mode", proxy.mode}, {"url", proxy.url}, {"no_proxy", proxy.no_proxy}, {"nodes", std::move(nodes)},
            {"node", proxy.node}, {"apply_to_shell", proxy.apply_to_shell}}},
          {"agent", agent_to_json(config.agent)},
          {"mcp", std::move(mcp)}};
}

Config load_config() { return load_config_from(config_path()); }

Config load_config_from(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return default_config();
  Result<Config> config = fail("");
  auto value = parse_json(*text);
  if (!value) {
    config = fail(value.error());
  } else if (config = config_from_json(*value); config) {
    // Older versions turned the overlay off on their own; only a file written
    // since the user could choose keeps it off.
    auto agent = value->find("agent");
    bool confirmed = agent != value->end() && agent->is_object() && agent->contains("computer_overlay_confirmed") &&
                     (*agent)["computer_overlay_confirmed"] == true;
    if (!confirmed) config->agent.computer_overlay = true;
  }
  if (config) return std::move(*config);

  std::filesystem::path backup = path.parent_path() / corrupt_backup_name(path);
  auto temp = path.parent_path() / ("." + backup.filename().string() + "." + random_hex(16) + ".tmp");
  (void)replace_file(backup, temp, *text);
  std::fprintf(stderr, "⚠ 配置文件损坏，已备份到 %s，暂用默认配置：%s\n", backup.c_str(), config.error().c_str());
  return default_config();
}

Status save_config(const Config& config) { return save_config_to(config_path(), config); }

Status save_config_to(const std::filesystem::path& path, const Config& config) {
  std::lock_guard lock(g_save_mutex);
  std::string text = dump_pretty(config_to_json(config));
  auto temp = path.parent_path() / (".config." + random_hex(16) + ".tmp");
  if (auto status = replace_file(path, temp, text); !status) return status;
  ::chmod(path.c_str(), 0600);
  return {};
}

std::string mask_secret(const std::string& text) {
  if (text.empty() || text.starts_with('$')) return text;
  std::string masked(kBullets);
  if (utf8_length(text) >= 12) masked += utf8_suffix(text, 4);
  return masked;
}

Config masked_config(Config config) {
  for (auto& profile : config.profiles) {
    profile.api_key = mask_secret(profile.api_key);
    for (auto& [name, value] : profile.headers) value = mask_secret(value);
  }
  for (auto& server : config.mcp)
    for (auto& [name, value] : server.env) value = mask_secret(value);
  for (auto& node : config.proxy.nodes) node.password = mask_secret(node.password);
  return config;
}

void restore_secrets(Config& incoming, const Config& stored) {
  for (auto& profile : incoming.profiles) {
    if (!is_masked(profile.api_key)) continue;
    auto found = find_secret(stored.profiles, profile.id, profile.api_key,
                             [](const Profile& p) -> std::optional<std::string> { return p.api_key; });
    if (found) profile.api_key = *found;
  }
  restore_map(incoming.profiles, stored.profiles, &Profile::headers);
  restore_map(incoming.mcp, stored.mcp, &McpServer::env);
  for (auto& node : incoming.proxy.nodes) {
    if (!is_masked(node.password)) continue;
    auto found = find_secret(stored.proxy.nodes, node.id, node.password,
                             [](const Node& n) -> std::optional<std::string> { return n.password; });
    if (found) node.password = *found;
  }
}

bool is_masked_secret(std::string_view text) { return text.starts_with(kBullets); }

std::string resolve_api_key(const std::string& api_key) {
  std::string key = trim(api_key);
  if (key.starts_with('$')) {
    const char* value = std::getenv(key.c_str() + 1);
    return value ? value : "";
  }
  return key;
}

std::string profile_signature(const Profile& p) {
  Json fields;
  if (p.kind == "cli") {
    fields = {p.id, "cli", p.cli, trim(p.host), trim(p.workdir), p.permission, trim(p.command), trim(p.model)};
  } else {
    std::string base_url = trim(p.base_url);
    while (base_url.ends_with('/')) base_url.pop_back();
    fields = {p.id, base_url, trim(p.model), p.api_key, resolve_api_key(p.api_key), map_to_json(p.headers)};
  }
  return blake3_hex(dump_compact(fields));
}

}  // namespace talvi
