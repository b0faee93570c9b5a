#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/files.h"
#include "store/config.h"
#include "store/sessions.h"
#include "support/printers.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;

struct LoadCase {
  std::string name;
  std::string file;
  std::function<void(Config&)> expect;  // turns the default config into the expected one
};
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class ConfigLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoad, GivesTheExpectedConfig) {
  test::TempHome home;
  test::write_text(home.path() / "config.json", GetParam().file);
  Config expected = default_config();
  GetParam().expect(expected);
  EXPECT_EQ(load_config(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoad,
    ::testing::Values(
        LoadCase{"empty_object_is_full_defaults", "{}", [](Config&) {}},
        LoadCase{"empty_profiles_stay_empty", R"({"profiles": []})", [](Config& c) { c.profiles.clear(); }},
        LoadCase{"legacy_confirm_shell_false_means_never", R"({"agent": {"confirm_shell": false}})",
                 [](Config& c) { c.agent.confirm_mode = "never"; }},
        LoadCase{"explicit_mode_beats_legacy_switch", R"({"agent": {"confirm_shell": false, "confirm_mode": "always"}})",
                 [](Config& c) { c.agent.confirm_mode = "always"; }},
        LoadCase{"unknown_confirm_mode_is_smart", R"({"agent": {"confirm_mode": "auto"}})", [](Config&) {}},
        LoadCase{"zero_steps_become_30", R"({"agent": {"max_steps": 0}})", [](Config&) {}},
        LoadCase{"too_many_steps_become_200", R"({"agent": {"max_steps": 500}})",
                 [](Config& c) { c.agent.max_steps = 200; }},
        LoadCase{"200_steps_stay", R"({"agent": {"max_steps": 200}})", [](Config& c) { c.agent.max_steps = 200; }},
        LoadCase{"overlay_off_without_confirmation_is_turned_on", R"({"agent": {"computer_overlay": false}})",
                 [](Config&) {}},
        LoadCase{"overlay_off_with_confirmation_sticks",
                 R"({"agent": {"computer_overlay": false, "computer_overlay_confirmed": true}})",
                 [](Config& c) { c.agent.computer_overlay = false; }},
        LoadCase{"empty_tool_mode_is_auto_and_stale_signature_dropped",
                 R"({"profiles": [{"id": "x", "tool_mode": "", "tested_signature": "abc", "headers": {"A": "1"}}]})",
                 [](Config& c) {
                   Profile p;
                   p.id = "x";
                   p.tool_mode = "auto";
                   p.headers = {{"A", "1"}};
                   c.profiles = {p};
                 }},
        LoadCase{"unknown_keys_are_ignored", R"({"future": 1, "proxy": {"mode": "custom", "extra": [1]}})",
                 [](Config& c) { c.proxy.mode = "custom"; }},
        LoadCase{"temperature_keeps_any_json", R"({"agent": {"temperature": 0.7}})",
                 [](Config& c) { c.agent.temperature = 0.7; }}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigLoad, MissingFileGivesDefaultsSilently) {
  test::TempHome home;
  EXPECT_EQ(load_config(), default_config());
  EXPECT_FALSE(fs::exists(home.path() / "config.json"));
}

TEST(ConfigLoad, DefaultsHoldTheFourBuiltInProfiles) {
  Config config = default_config();
  ASSERT_EQ(config.profiles.size(), 4u);
  EXPECT_EQ(config.active, "deepseek");
  std::vector<std::string> ids;
  for (const auto& p : config.profiles) ids.push_back(p.id + "|" + p.name + "|" + p.model + "|" + p.api_key);
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek|DeepSeek|deepseek-chat|", "qwen|通义千问|qwen-plus|",
                                           "openai|OpenAI|gpt-4o-mini|", "ollama|Ollama 本地|qwen2.5:7b|ollama"}));
  EXPECT_TRUE(config.profiles[1].base_url.ends_with("/compatible-mode/v1"));
  EXPECT_EQ(config.profiles[3].base_url, "http://localhost:11434/v1");
}

// Text that is not JSON, and JSON whose values have the wrong types.
class ConfigCorrupt : public ::testing::TestWithParam<std::string> {};

TEST_P(ConfigCorrupt, IsBackedUpWithAWarningAndDefaultsAreUsed) {
  test::TempHome home;
  fs::path path = home.path() / "config.json";
  test::write_text(path, GetParam());
  ::testing::internal::CaptureStderr();
  Config config = load_config();
  std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(config, default_config());

  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(home.path()))
    if (entry.path().filename().string().starts_with("config.json.corrupt-")) backups.push_back(entry.path());
  ASSERT_EQ(backups.size(), 1u);
  std::string seconds = backups[0].filename().string().substr(20);
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(*read_file(backups[0]), GetParam());
  EXPECT_EQ(*read_file(path), GetParam()) << "the damaged file stays until the next save";
  EXPECT_TRUE(warning.starts_with("⚠ 配置文件损坏，已备份到 " + backups[0].string() + "，暂用默认配置：")) << warning;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigCorrupt,
                         ::testing::Values("this is not json", "[1, 2]", R"({"agent": {"max_steps": "many"}})",
                                           R"({"profiles": {"id": "x"}})", R"({"proxy": {"nodes": [{"port": 70000}]}})",
                                           "{\"agent\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));

TEST(ConfigSave, WritesKeysInOrderWithPrivateModeAndLoadsBack) {
  test::TempHome home;
  Config config = default_config();
  config.agent.computer_overlay = false;
  config.profiles[0].headers = {{"X-Team", "t1"}};
  McpServer server;
  server.id = "m1";
  server.args = {"-y", "@playwright/mcp@latest"};
  config.mcp = {server};
  ASSERT_TRUE(save_config(config));

  struct stat info {};
  ASSERT_EQ(::stat((home.path() / "config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));

  auto text = *read_file(home.path() / "config.json");
  auto json = *parse_json(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "profiles", "proxy", "agent", "mcp"}));
  keys.clear();
  for (const auto& [key, value] : json["profiles"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "base_url", "api_key", "model", "tool_mode", "headers", "vision"}));
  EXPECT_EQ(json["agent"].back(), true);
  EXPECT_TRUE(json["agent"].contains("computer_overlay_confirmed"));
  EXPECT_FALSE(json["mcp"][0].contains("trust_read_only"));
  EXPECT_TRUE(text.find("\n  \"profiles\": [\n    {\n      \"id\"") != std::string::npos) << "two-space indentation";

  EXPECT_EQ(load_config(), config) << "the overlay choice sticks after a save";
  EXPECT_TRUE(load_config().mcp[0].trusts_read_only());
}

TEST(ConfigSave, FailureLeavesTheOldFile) {
  test::TempHome home;
  fs::path path = home.path() / "sub" / "config.json";
  EXPECT_FALSE(save_config_to(path, default_config()));  // folder missing
  EXPECT_FALSE(fs::exists(path));
}

TEST(MaskSecret, Cases) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"$OPENAI_API_KEY", "$OPENAI_API_KEY"},
                                         {"sk-12", "••••••"},
                                         {"sk-12345678", "••••••"},
                                         {"sk-123456789", "••••••6789"},
                                         {"sk-abcdefghijklmnop", "••••••mnop"},
                                         {"密钥密钥密钥密钥密钥密钥", "••••••密钥密钥"}})
    EXPECT_EQ(mask_secret(c.in), c.out) << c.in;
}

Config secret_config() {
  Config config;
  Profile a;
  a.id = "a";
  a.tool_mode = "auto";
  a.api_key = "sk-aaaaaaaaaaaa1111";
  a.headers = {{"Authorization", "Bearer zzzzzzzzzzzz9999"}, {"X-Plain", "short"}};
  Profile b;
  b.id = "b";
  b.tool_mode = "auto";
  b.api_key = "sk-bbbbbbbbbbbb2222";
  config.profiles = {a, b};
  McpServer server;
  server.id = "m";
  server.env = {{"TOKEN", "ghp_cccccccccccc3333"}};
  config.mcp = {server};
  Node node;
  node.id = "n";
  node.password = "node-password-4444";
  config.proxy.nodes = {node};
  return config;
}

TEST(Secrets, MaskingTouchesOnlySecrets) {
  Config masked = masked_config(secret_config());
  EXPECT_EQ(masked.profiles[0].api_key, "••••••1111");
  EXPECT_EQ(masked.profiles[0].headers["Authorization"], "••••••9999");
  EXPECT_EQ(masked.profiles[0].headers["X-Plain"], "••••••");
  EXPECT_EQ(masked.mcp[0].env["TOKEN"], "••••••3333");
  EXPECT_EQ(masked.proxy.nodes[0].password, "••••••4444");
  Config stored = secret_config();
  masked.profiles[0].api_key = stored.profiles[0].api_key;
  masked.profiles[0].headers = stored.profiles[0].headers;
  masked.mcp = stored.mcp;
  masked.proxy.nodes = stored.proxy.nodes;
  masked.profiles[1].api_key = stored.profiles[1].api_key;
  EXPECT_EQ(masked, stored);
}

TEST(Secrets, RestoreBringsBackStoredValuesEvenForCopiedRecords) {
  const Config stored = secret_config();
  Config incoming = masked_config(stored);
  // The page copied profile "a" under a new id, and node "n" under another.
  Profile copy = incoming.profiles[0];
  copy.id = "a-copy";
  incoming.profiles.push_back(copy);
  Node node_copy = incoming.proxy.nodes[0];
  node_copy.id = "n2";
  incoming.proxy.nodes.push_back(node_copy);
  // The user typed a new key into "b".
  incoming.profiles[1].api_key = "sk-new-key-typed-by-user";

  restore_secrets(incoming, stored);
  EXPECT_EQ(incoming.profiles[0].api_key, "sk-aaaaaaaaaaaa1111");
  EXPECT_EQ(incoming.profiles[0].headers["Authorization"], "Bearer zzzzzzzzzzzz9999");
  EXPECT_EQ(incoming.profiles[0].headers["X-Plain"], "short");
  EXPECT_EQ(incoming.profiles[1].api_key, "sk-new-key-typed-by-user");
  EXPECT_EQ(incoming.profiles[2].api_key, "sk-aaaaaaaaaaaa1111");
  EXPECT_EQ(incoming.profiles[2].headers["Authorization"], "Bearer zzzzzzzzzzzz9999");
  EXPECT_EQ(incoming.mcp[0].env["TOKEN"], "ghp_cccccccccccc3333");
  EXPECT_EQ(incoming.proxy.nodes[0].password, "node-password-4444");
  EXPECT_EQ(incoming.proxy.nodes[1].password, "node-password-4444");

  // A mask that matches nothing stored stays as it came.
  Config unknown = masked_config(stored);
  unknown.profiles[0].api_key = "••••••0000";
  restore_secrets(unknown, stored);
  EXPECT_EQ(unknown.profiles[0].api_key, "••••••0000");
}

TEST(Secrets, SaveOfAMaskedConfigKeepsStoredKeys) {
  test::TempHome home;
  ASSERT_TRUE(save_config(secret_config()));
  Config incoming = masked_config(load_config());
  restore_secrets(incoming, load_config());
  ASSERT_TRUE(save_config(incoming));
  EXPECT_EQ(load_config().profiles, secret_config().profiles);
}

TEST(Signature, ChangesWithEveryConnectionFieldOnly) {
  Profile base;
  base.id = "p";
  base.base_url = "https://api.example.com/v1";
  base.model = "m";
  base.api_key = "k";
  base.headers = {{"X", "1"}};
  const std::string signature = profile_signature(base);
  EXPECT_EQ(signature.size(), 64u);

  Profile same = base;
  same.base_url = "  https://api.example.com/v1//  ";
  same.model = " m ";
  same.name = "another name";
  same.vision = true;
  same.tool_mode = "prompt";
  EXPECT_EQ(profile_signature(same), signature);

  std::vector<std::function<void(Profile&)>> changes = {
      [](Profile& p) { p.id = "q"; },
      [](Profile& p) { p.base_url = "https://api.example.com/v2"; },
      [](Profile& p) { p.model = "m2"; },
      [](Profile& p) { p.api_key = "k2"; },
      [](Profile& p) { p.api_key = " k"; },  // stored text differs, effective key does not
      [](Profile& p) { p.headers["X"] = "2"; },
      [](Profile& p) { p.headers["Y"] = "1"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Profile changed = base;
    changes[i](changed);
    EXPECT_NE(profile_signature(changed), signature) << "change " << i;
  }
}

TEST(Signature, FollowsTheEnvironmentVariableOfADollarKey) {
  Profile p;
  p.id = "env";
  p.api_key = "$TALVI_TEST_SIGNATURE_KEY";
  ::setenv("TALVI_TEST_SIGNATURE_KEY", "one", 1);
  std::string first = profile_signature(p);
  ::setenv("TALVI_TEST_SIGNATURE_KEY", "two", 1);
  EXPECT_NE(profile_signature(p), first);
  ::unsetenv("TALVI_TEST_SIGNATURE_KEY");
  EXPECT_EQ(resolve_api_key(p.api_key), "");
}

TEST(Signature, CliProfilesUseTheirOwnFields) {
  Profile p;
  p.id = "c";
  p.kind = "cli";
  p.cli = "claude";
  std::string signature = profile_signature(p);
  Profile other = p;
  other.base_url = "ignored";
  other.api_key = "ignored";
  EXPECT_EQ(profile_signature(other), signature);
  for (auto change : {&Profile::cli, &Profile::host, &Profile::workdir, &Profile::permission, &Profile::command,
                      &Profile::model}) {
    Profile changed = p;
    changed.*change = "x";
    EXPECT_NE(profile_signature(changed), signature);
  }
}

TEST(Signature, AMatchingSignatureSurvivesLoad) {
  test::TempHome home;
  Config config = default_config();
  config.profiles[0].api_key = "sk-test";
  config.profiles[0].tested_signature = profile_signature(config.profiles[0]);
  ASSERT_TRUE(save_config(config));
  EXPECT_EQ(load_config().profiles[0].tested_signature, config.profiles[0].tested_signature);
}

}  // namespace
}  // namespace talvi
