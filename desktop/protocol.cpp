#include "protocol.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

namespace talvi::desktop {

namespace {

using Json = nlohmann::json;
using MenuResult = std::expected<std::vector<MenuItem>, std::string>;

std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

std::optional<std::string> string_field(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool true_field(const Json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

MenuResult parse_items(const Json& list, int depth) {
  if (!list.is_array()) return std::unexpected("菜单的 items 不是数组");
  if (depth > kMaxMenuDepth) return std::unexpected("菜单嵌套过深");
  std::vector<MenuItem> items;
  for (const Json& entry : list) {
    if (!entry.is_object()) return std::unexpected("菜单项不是对象");
    MenuItem item;
    if (true_field(entry, "separator")) {
      item.kind = MenuItem::Kind::kSeparator;
      items.push_back(std::move(item));
      continue;
    }
    auto label = string_field(entry, "label");
    if (!label) return std::unexpected("菜单项缺少 label");
    item.label = std::move(*label);
    if (entry.contains("items")) {
      auto children = parse_items(entry["items"], depth + 1);
      if (!children) return std::unexpected(children.error());
      item.kind = MenuItem::Kind::kSubmenu;
      item.items = std::move(*children);
      items.push_back(std::move(item));
      continue;
    }
    auto id = string_field(entry, "id");
    if (!id || id->empty()) return std::unexpected("菜单项「" + item.label + "」缺少 id");
    item.id = std::move(*id);
    if (true_field(entry, "check")) {
      item.kind = MenuItem::Kind::kCheck;
      item.checked = true_field(entry, "checked");
    }
    items.push_back(std::move(item));
  }
  return items;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// scheme://[user@]host[:port][/?#…] with the port filled in for http and
// https. Anything that is not such a URL has no origin.
std::optional<Origin> origin_of(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Origin origin;
  origin.scheme = lowered(url.substr(0, colon));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The host follows the last '@': "http://127.0.0.1:80@example.com/" goes to
  // example.com.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t last = authority.rfind(':'); last != std::string_view::npos) {
    host = authority.substr(0, last);
    port = authority.substr(last + 1);
  }
  if (host.empty()) return std::nullopt;
  origin.host = lowered(host);
  if (port.empty()) port = origin.scheme == "https" ? "443" : "80";
  // Leading zeros name the same port.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  origin.port = std::string(port);
  return origin;
}

}  // namespace

Command parse_command(std::string_view line) {
  std::size_t space = line.find(' ');
  std::string_view word = line.substr(0, space);
  std::string argument(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
  if (word == "show") return {CommandKind::kShow, std::move(argument)};
  if (word == "menu") return {CommandKind::kMenu, std::move(argument)};
  if (word == "eval") return {CommandKind::kEval, std::move(argument)};
  if (word == "quit") return {CommandKind::kQuit, {}};
  return {CommandKind::kUnknown, {}};
}

std::expected<MenuModel, std::string> parse_menu(std::string_view json) {
  // nlohmann's parser keeps its own stack, so deep nesting costs no stack
  // here; parse_items stops at kMaxMenuDepth.
  Json root;
  try {
    root = Json::parse(json);
  } catch (const Json::exception&) {
    return std::unexpected("菜单不是有效的 JSON");
  }
  if (!root.is_object()) return std::unexpected("菜单不是 JSON 对象");
  MenuModel menu;
  menu.title = string_field(root, "title").value_or("");
  auto items = parse_items(root.contains("items") ? root["items"] : Json::array(), 0);
  if (!items) return std::unexpected(items.error());
  menu.items = std::move(*items);
  return menu;
}

MenuModel default_menu() {
  MenuModel menu;
  menu.title = "岚舟 Talvi";
  menu.items.push_back({MenuItem::Kind::kAction, "open", "打开岚舟", false, {}});
  menu.items.push_back({MenuItem::Kind::kSeparator, "", "", false, {}});
  menu.items.push_back({MenuItem::Kind::kAction, "quit", "退出岚舟", false, {}});
  return menu;
}

std::string event_line(std::string_view id) { return "event " + one_line(id) + "\n"; }

std::string warning_line(std::string_view text) { return "warning " + one_line(text) + "\n"; }

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    if (!dropping_) {
      if (partial_.size() + piece.size() > kMaxLineBytes) {
        partial_.clear();
        dropping_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (!dropping_) {
      if (partial_.ends_with('\r')) partial_.pop_back();
      lines.push_back(std::move(partial_));
    }
    partial_.clear();
    dropping_ = false;
  }
}

bool stays_in_window(std::string_view page, std::string_view target) {
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = lowered(target.substr(0, colon));
  if (scheme == "about") {
    std::string_view rest = target.substr(colon + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest == "blank" || rest == "srcdoc";
  }
  if (scheme == "data") return true;
  // blob:http://127.0.0.1:port/uuid belongs to the origin it names.
  if (scheme == "blob") target.remove_prefix(colon + 1);
  auto page_origin = origin_of(page);
  auto target_origin = origin_of(target);
  return page_origin && target_origin && *page_origin == *target_origin;
}

}  // namespace talvi::desktop
