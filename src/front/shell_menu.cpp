#include "front/shell_menu.h"

#include <algorithm>

namespace talvi {

namespace {

std::string model_label(const Profile& profile) {
  return profile.name + "  ·  " + (profile.model.empty() ? std::string("未设置") : profile.model);
}

const Profile* active_profile(const Config& config) {
  if (config.profiles.empty()) return nullptr;
  for (const Profile& profile : config.profiles)
    if (profile.id == config.active) return &profile;
  return &config.profiles.front();
}

const Node* chosen_node(const Config& config) {
  for (const Node& node : config.proxy.nodes)
    if (node.id == config.proxy.node) return &node;
  return nullptr;
}

Json check_item(std::string id, std::string label, bool checked) {
  return {{"id", std::move(id)}, {"label", std::move(label)}, {"check", true}, {"checked", checked}};
}

}  // namespace

std::string menu_fingerprint(const Config& config) {
  std::string profiles;
  for (const Profile& profile : config.profiles) {
    if (!profiles.empty()) profiles += ", ";
    profiles += profile.id + "=" + profile.name + "/" + profile.model;
  }
  std::string nodes;
  for (const Node& node : config.proxy.nodes) {
    if (!nodes.empty()) nodes += ", ";
    nodes += node.id + "=" + node.name;
  }
  return config.active + "|" + config.proxy.mode + "|" + config.proxy.node + "|" + profiles + "|" + nodes;
}

std::string shell_tooltip(const Config& config) {
  std::string model = "尚未配置任何模型，请先在「设置 → 模型」中添加";
  if (const Profile* profile = active_profile(config))
    model = profile->name + " · " + profile->model;
  std::string proxy = "直连";
  const std::string& mode = config.proxy.mode;
  if (mode == "node") {
    const Node* node = chosen_node(config);
    proxy = node ? "节点 " + node->name : std::string("未选择节点");
  } else if (mode == "custom") {
    proxy = "本地代理端口";
  } else if (mode == "system") {
    proxy = "系统代理";
  }
  return "岚舟 Talvi\n模型：" + model + "\n代理：" + proxy;
}

Json status_menu(const Config& config) {
  Json models = Json::array();
  for (const Profile& profile : config.profiles)
    models.push_back(check_item("model:" + profile.id, model_label(profile), profile.id == config.active));

  const std::string& mode = config.proxy.mode;
  Json proxies = Json::array();
  proxies.push_back(check_item("mode:none", "不使用代理", mode == "none"));
  proxies.push_back(check_item("mode:system", "跟随系统代理", mode == "system"));
  proxies.push_back(check_item("mode:custom", "本地代理端口", mode == "custom"));
  for (const Node& node : config.proxy.nodes)
    proxies.push_back(check_item("node:" + node.id, node.name, mode == "node" && node.id == config.proxy.node));

  Json separator = {{"separator", true}};
  Json items = Json::array();
  items.push_back({{"id", "open"}, {"label", "打开岚舟"}});
  items.push_back({{"id", "browser"}, {"label", "在浏览器中打开"}});
  items.push_back(separator);
  items.push_back({{"label", "模型"}, {"items", std::move(models)}});
  items.push_back({{"label", "代理"}, {"items", std::move(proxies)}});
  items.push_back(separator);
  items.push_back({{"id", "quit"}, {"label", "退出岚舟"}});
  return {{"title", shell_tooltip(config)}, {"items", std::move(items)}};
}

bool apply_menu_choice(Config& config, std::string_view id) {
  auto has_profile = [&](std::string_view wanted) {
    return std::any_of(config.profiles.begin(), config.profiles.end(), [&](const Profile& p) { return p.id == wanted; });
  };
  auto has_node = [&](std::string_view wanted) {
    return std::any_of(config.proxy.nodes.begin(), config.proxy.nodes.end(), [&](const Node& n) { return n.id == wanted; });
  };
  if (id.starts_with("model:")) {
    std::string_view wanted = id.substr(6);
    if (!has_profile(wanted)) return false;
    config.active = std::string(wanted);
    return true;
  }
  if (id.starts_with("mode:")) {
    std::string_view mode = id.substr(5);
    if (mode != "none" && mode != "system" && mode != "custom") return false;
    config.proxy.mode = std::string(mode);
    return true;
  }
  if (id.starts_with("node:")) {
    std::string_view wanted = id.substr(5);
    if (!has_node(wanted)) return false;
    config.proxy.mode = "node";
    config.proxy.node = std::string(wanted);
    return true;
  }
  return false;
}

}  // namespace talvi
