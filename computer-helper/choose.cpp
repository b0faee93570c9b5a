#include "choose.h"

#include "text.h"

#include <glib.h>

#include <cmath>
#include <memory>

namespace talvi_computer {

namespace {


std::string trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string title_or_untitled(const std::string& title) { return title.empty() ? "（无标题）" : title; }

std::string window_list(const std::vector<WinInfo>& visible) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < visible.size(); ++i)
    entries.push_back(std::to_string(i) + "：" + title_or_untitled(visible[i].title));
  return join(entries, "；");
}

}  // namespace

std::vector<WinInfo> visible_windows(const AppInfo& app) {
  std::vector<WinInfo> visible;
  for (const WinInfo& window : app.windows)
    if (window.on_screen) visible.push_back(window);
  return visible;
}

std::string fold(const std::string& text) {
  // Invalid UTF-8 compares byte for byte.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  std::unique_ptr<gchar, decltype(&g_free)> normalized(
      g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_DEFAULT), g_free);
  if (!normalized) return text;
  std::unique_ptr<gchar, decltype(&g_free)> folded(g_utf8_casefold(normalized.get(), -1), g_free);
  return folded ? std::string(folded.get()) : text;
}

bool contains_folded(const std::string& haystack, const std::string& needle) {
  return fold(haystack).find(fold(needle)) != std::string::npos;
}

AppLookup lookup_app(const std::vector<AppInfo>& apps, const std::string& name) {
  std::string wanted = fold(name);
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (fold(apps[i].bundle_id) == wanted) return AppFound{i};
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (fold(apps[i].name) == wanted) return AppFound{i};
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (fold(apps[i].name).find(wanted) != std::string::npos) matches.push_back(i);
  if (matches.empty())
    for (std::size_t i = 0; i < apps.size(); ++i)
      if (fold(apps[i].bundle_id).find(wanted) != std::string::npos) matches.push_back(i);
  if (matches.empty()) return AppNotFound{};
  if (matches.size() == 1) return AppFound{matches.front()};
  AppAmbiguous ambiguous;
  for (std::size_t i : matches) ambiguous.names.push_back(apps[i].name);
  return ambiguous;
}

std::expected<std::size_t, std::string> require_app(const std::vector<AppInfo>& apps, const std::string& name,
                                                    Purpose purpose) {
  if (name.empty()) return std::unexpected("缺少 app 参数（App 名称或 bundle id）");
  AppLookup lookup = lookup_app(apps, name);
  if (std::holds_alternative<AppNotFound>(lookup)) {
    std::vector<std::string> names;
    for (const AppInfo& app : apps) names.push_back(app.name);
    return std::unexpected("没有找到正在运行的「" + name + "」。正在运行的 App：" + join(names, "、") +
                           "。如果还没打开，先用 computer_open 启动它");
  }
  if (const auto* ambiguous = std::get_if<AppAmbiguous>(&lookup))
    return std::unexpected("「" + name + "」匹配到多个正在运行的 App：" + join(ambiguous->names, "、") +
                           "。请写完整名称或 bundle id");
  std::size_t index = std::get<AppFound>(lookup).index;
  if (purpose == Purpose::kAct && apps[index].bundle_id == kOwnBundleId)
    return std::unexpected("不能操作岚舟自己的窗口");
  return index;
}

std::expected<WinInfo, std::string> target_window(const AppInfo& app, const Args& args) {
  std::vector<WinInfo> visible = visible_windows(app);
  if (args.has("shot-id")) {
    std::string wanted = args.get("shot-id");
    for (const WinInfo& window : visible)
      if (std::to_string(window.id) == wanted) return window;
    return std::unexpected("之前读取的目标窗口已关闭或移出当前桌面，请重新读取窗口");
  }
  std::string window_option = args.get("window");
  if (std::optional<long long> index = parse_integer(window_option)) {
    if (*index < 0 || *index >= static_cast<long long>(visible.size()))
      return std::unexpected("「" + app.name + "」只有 " + std::to_string(visible.size()) + " 个可见窗口");
    return visible[static_cast<std::size_t>(*index)];
  }
  std::string title = trim(window_option);
  if (!title.empty()) {
    std::vector<WinInfo> matches;
    for (const WinInfo& window : visible)
      if (window.title == title) matches.push_back(window);
    if (matches.empty())
      for (const WinInfo& window : visible)
        if (contains_folded(window.title, title)) matches.push_back(window);
    if (matches.size() == 1) return matches.front();
    std::string list = window_list(visible);
    if (matches.size() > 1)
      return std::unexpected("标题包含「" + title + "」的窗口有 " + std::to_string(matches.size()) +
                             " 个，请写得更具体。现有窗口：" + list);
    return std::unexpected("「" + app.name + "」没有标题包含「" + title + "」的窗口。现有窗口：" +
                           (list.empty() ? "无" : list));
  }
  if (!visible.empty()) return visible.front();
  if (!app.windows.empty())
    return std::unexpected("「" + app.name + "」的窗口不在当前屏幕上（可能被最小化或在其他桌面）。先用 computer_open 激活它");
  return std::unexpected("「" + app.name + "」没有打开的窗口。可以先用 computer_open 激活它，或用 computer_key 发送 cmd+n 新建窗口");
}

std::string apps_line(const AppInfo& app, bool frontmost) {
  std::string line = "- " + app.name + "（" + (app.bundle_id.empty() ? "无 bundle id" : app.bundle_id) + "）";
  if (frontmost) line += " ← 当前在最前";
  if (app.hidden) line += "（已隐藏）";
  std::size_t count = visible_windows(app).size();
  if (count > 0) line += "，可见窗口 " + std::to_string(count) + " 个";
  return line;
}

std::string windows_text(const AppInfo& app) {
  std::vector<WinInfo> visible = visible_windows(app);
  if (visible.empty()) return "「" + app.name + "」没有打开的窗口";
  std::string text = "「" + app.name + "」的可见窗口（0 = 最前面）：\n";
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (i > 0) text += "\n";
    text += "- 窗口 " + std::to_string(i) + "：" + title_or_untitled(visible[i].title) + "，大小 " +
            std::to_string(static_cast<long long>(std::trunc(visible[i].bounds.w))) + "×" +
            std::to_string(static_cast<long long>(std::trunc(visible[i].bounds.h)));
  }
  return text;
}

}  // namespace talvi_computer
