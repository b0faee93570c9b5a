// The status menu as the window program is told to draw it, its tooltip and
// fingerprint, and how its choices change the configuration.
#include <gtest/gtest.h>

#include "front/shell_menu.h"

namespace talvi {
namespace {

Config two_profiles_two_nodes() {
  Config config;
  Profile first;
  first.id = "ds";
  first.name = "Deep_Seek";
  first.model = "deepseek-chat";
  Profile second;
  second.id = "local";
  second.name = "本地";
  config.profiles = {first, second};
  config.active = "local";
  config.proxy.mode = "node";
  config.proxy.nodes = {Node{.id = "n1", .name = "香港"}, Node{.id = "n2", .name = "东京"}};
  config.proxy.node = "n2";
  return config;
}

TEST(ShellMenu, WholeMenuFingerprintAndTooltip) {
  Config config = two_profiles_two_nodes();
  Json expected = Json::parse(R"({
    "title": "岚舟 Talvi\n模型：本地 · \n代理：节点 东京",
    "items": [
      {"id": "open", "label": "打开岚舟"},
      {"id": "browser", "label": "在浏览器中打开"},
      {"separator": true},
      {"label": "模型", "items": [
        {"id": "model:ds", "label": "Deep_Seek  ·  deepseek-chat", "check": true, "checked": false},
        {"id": "model:local", "label": "本地  ·  未设置", "check": true, "checked": true}]},
      {"label": "代理", "items": [
        {"id": "mode:none", "label": "不使用代理", "check": true, "checked": false},
        {"id": "mode:system", "label": "跟随系统代理", "check": true, "checked": false},
        {"id": "mode:custom", "label": "本地代理端口", "check": true, "checked": false},
        {"id": "node:n1", "label": "香港", "check": true, "checked": false},
        {"id": "node:n2", "label": "东京", "check": true, "checked": true}]},
      {"separator": true},
      {"id": "quit", "label": "退出岚舟"}]})");
  EXPECT_EQ(status_menu(config), expected);
  EXPECT_EQ(menu_fingerprint(config), "local|node|n2|ds=Deep_Seek/deepseek-chat, local=本地/|n1=香港, n2=东京");
}

TEST(ShellMenu, TooltipLabels) {
  struct Case {
    std::string active, mode, node;
    bool profiles;
    std::string tooltip;
  };
  for (const auto& c : std::vector<Case>{
           {"ds", "none", "", true, "岚舟 Talvi\n模型：Deep_Seek · deepseek-chat\n代理：直连"},
           {"gone", "custom", "", true, "岚舟 Talvi\n模型：Deep_Seek · deepseek-chat\n代理：本地代理端口"},
           {"ds", "system", "", true, "岚舟 Talvi\n模型：Deep_Seek · deepseek-chat\n代理：系统代理"},
           {"ds", "node", "gone", true, "岚舟 Talvi\n模型：Deep_Seek · deepseek-chat\n代理：未选择节点"},
           {"ds", "none", "", false, "岚舟 Talvi\n模型：尚未配置任何模型，请先在「设置 → 模型」中添加\n代理：直连"},
       }) {
    Config config = two_profiles_two_nodes();
    config.active = c.active;
    config.proxy.mode = c.mode;
    config.proxy.node = c.node;
    if (!c.profiles) config.profiles.clear();
    EXPECT_EQ(shell_tooltip(config), c.tooltip) << c.active << " " << c.mode;
  }
}

TEST(ShellMenu, ChoicesChangeOnlyWhatStillExists) {
  struct Case {
    std::string id;
    bool changed;
    std::string active, mode, node;
  };
  for (const auto& c : std::vector<Case>{
           {"model:ds", true, "ds", "node", "n2"},
           {"model:deleted", false, "local", "node", "n2"},
           {"mode:none", true, "local", "none", "n2"},
           {"mode:custom", true, "local", "custom", "n2"},
           {"mode:node", false, "local", "node", "n2"},
           {"node:n1", true, "local", "node", "n1"},
           {"node:deleted", false, "local", "node", "n2"},
           {"open", false, "local", "node", "n2"},
       }) {
    Config config = two_profiles_two_nodes();
    EXPECT_EQ(apply_menu_choice(config, c.id), c.changed) << c.id;
    EXPECT_EQ(config.active, c.active) << c.id;
    EXPECT_EQ(config.proxy.mode, c.mode) << c.id;
    EXPECT_EQ(config.proxy.node, c.node) << c.id;
  }
  Config config = two_profiles_two_nodes();
  config.proxy.mode = "none";
  ASSERT_TRUE(apply_menu_choice(config, "node:n1"));
  EXPECT_EQ(config.proxy.mode, "node");
}

}  // namespace
}  // namespace talvi
