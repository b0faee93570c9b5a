// The settings file config.json: records, defaults, loading with repair,
// atomic saving under one lock, and masking of secrets for the web page.
//
// Nothing is cached: every reader loads the file afresh, every change is
// load-change-save. Saves are serialised by a process-wide lock; loads take
// none, since the file is only ever replaced by rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talvi {

struct Profile {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;  // "$NAME" names an environment variable holding the key
  std::string model;
  std::string tool_mode;  // "auto", "native" or "prompt"
  std::map<std::string, std::string> headers;
  std::optional<std::string> tested_signature;
  bool vision = false;
  std::uint32_t context_window = 0;  // thousands of tokens; 0 = not set
  std::string kind;                  // "cli" for a command-line agent
  std::string cli;
  std::string host;
  std::string workdir;
  std::string permission;
  std::string command;

  bool operator==(const Profile&) const = default;
};

struct Node {
  std::string id;
  std::string name;
  std::string kind;
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::string method;
  std::string sni;
  bool skip_cert_verify = false;

  bool operator==(const Node&) const = default;
};

struct Proxy {
  std::string mode = "none";  // "none", "system", "custom" or "node"
  std::string url = "http://127.0.0.1:7890";
  std::string no_proxy = "localhost,127.0.0.1,::1";
  std::vector<Node> nodes;
  std::string node;
  bool apply_to_shell = false;

  bool operator==(const Proxy&) const = default;
};

struct Agent {
  std::string workdir;  // default: the user's home directory
  std::string confirm_mode = "smart";
  bool tools_enabled = true;
  std::vector<std::string> disabled_tools;
  std::uint32_t max_steps = 30;
  Json temperature = "";  // "" = not set; the page sends its input field's text
  std::string system_prompt;
  bool computer_use = false;
  bool computer_confirm_default = true;
  bool computer_overlay = true;
  bool computer_preview_zoom = true;
  bool computer_cua_driver = false;
  std::vector<std::string> always_allow;
  bool auto_update = true;

  Agent();
  bool operator==(const Agent&) const = default;
};

struct McpServer {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  bool enabled = false;
  bool auto_approve = false;
  std::optional<bool> trust_read_only;

  // trust_read_only when set; otherwise true only for the built-in browser server.
  bool trusts_read_only() const;
  bool operator==(const McpServer&) const = default;
};

struct Config {
  std::string active = "deepseek";
  std::vector<Profile> profiles;
  Proxy proxy;
  Agent agent;
  std::vector<McpServer> mcp;

  bool operator==(const Config&) const = default;
};

Config default_config();
std::vector<Profile> builtin_profiles();

// Conversion with defaults plus the normalisation shared with the settings
// route: legacy confirm switch, confirm mode, tool mode and stale test
// signatures, step limit. A value of the wrong JSON type is an error.
Result<Config> config_from_json(const Json& value);
// The file form: keys in their fixed order, plus "computer_overlay_confirmed".
Json config_to_json(const Config& config);
// One proxy node in the file form (every field, in the file's key order).
Json node_to_json(const Node& node);

// Loads config.json from the data home; never fails. A damaged file is copied
// to config.json.corrupt-{seconds} with a warning on standard error, and the
// defaults are used.
Config load_config();
Config load_config_from(const std::filesystem::path& path);

// Saves into the data home under the save lock; on failure the old file stays.
Status save_config(const Config& config);
Status save_config_to(const std::filesystem::path& path, const Config& config);

// "" and "$NAME" unchanged; otherwise six bullets, plus the last four
// characters when the text has at least 12.
std::string mask_secret(const std::string& text);
// Whether `text` is a masked secret (begins with the six bullets).
bool is_masked_secret(std::string_view text);
Config masked_config(Config config);
// Turns masked values coming back from the page into the stored secrets: the
// record with the same id first, then every stored record in order.
void restore_secrets(Config& incoming, const Config& stored);

// The key a request sends: "$NAME" reads the environment ("" when unset),
// anything else is trimmed.
std::string resolve_api_key(const std::string& api_key);

// BLAKE3 hex digest of a profile's connection fields.
std::string profile_signature(const Profile& profile);

}  // namespace talvi
