#include "tools/computer/cua.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/random.h"
#include "store/config.h"
#include "tools/computer/helper.h"
#include "tools/mcp/pool.h"
#include "tools/mcp/tools.h"

namespace talvi::computer {

namespace {

namespace fs = std::filesystem;

constexpr int kHelperSeconds = 20;
constexpr long kDriverSeconds = 20;
constexpr long kEndSeconds = 1;
constexpr std::int64_t kMaxPid = 2147483647;

constexpr const char* kNoTarget = "无法确认 Cua Driver 的目标窗口";
constexpr const char* kMismatch = "Cua Driver 的截图与岚舟读取的目标窗口不一致，请重新读取窗口";
constexpr const char* kNoPoint = "Cua Driver 找不到有效的窗口截图坐标";
constexpr const char* kUnknownReceipt = "Cua Driver 返回了无法识别的操作回执，请先核对界面";

std::optional<double> number_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::string text_at(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// An unsigned integer JSON value (a float with no fraction is not one).
std::optional<std::uint64_t> unsigned_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// A positive integer size, also when written as a whole float.
bool positive_whole(const Json& value) {
  if (!value.is_number()) return false;
  double number = value.get<double>();
  return std::isfinite(number) && number > 0 && std::floor(number) == number;
}

// The driver as the MCP client starts it: "{path} mcp", nothing else set.
McpServer driver_server(const fs::path& path) {
  McpServer server;
  server.id = "talvi-cua-desktop";
  server.command = path.string();
  server.args = {"mcp"};
  return server;
}

// One tool call's driver: the connection and the session, ended together.
class DriverSession {
 public:
  DriverSession(std::shared_ptr<mcp::McpConnection> connection, const RunContext& context)
      : connection_(std::move(connection)), context_(context), name_("Talvi-" + random_hex(8)) {}
  // "end_session" once the session was asked for, whatever happened since;
  // then the process ends with the last reference to the connection.
  ~DriverSession() {
    if (began_) (void)mcp::structured_call(*connection_, "end_session", {{"session", name_}}, kEndSeconds, nullptr);
  }
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  Status begin() {
    began_ = true;
    if (auto started = call("start_session", {{"session", name_}}); !started) return fail(started.error());
    if (auto cursor = call("set_agent_cursor_enabled", {{"session", name_}, {"enabled", false}}); !cursor)
      return fail(cursor.error());
    return {};
  }

  Result<Json> call(const std::string& tool, const Json& arguments) {
    return mcp::structured_call(*connection_, tool, arguments, kDriverSeconds, context_.stop);
  }

  // Whether the driver's type_text takes `literal`.
  bool types_literally() const {
    for (const Json& tool : connection_->tools)
      if (text_at(tool, "name") == "type_text") {
        const Json& properties = member(member(tool, "inputSchema"), "properties");
        return properties.is_object() && properties.contains("literal");
      }
    return false;
  }

  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<mcp::McpConnection> connection_;
  const RunContext& context_;
  std::string name_;
  bool began_ = false;
};

Result<std::string> front_id(const RunContext& context) {
  auto front = run_helper({"front"}, kHelperSeconds, context.stop);
  if (!front) return fail(front.error());
  return text_at(*front, "id");
}

// One plan carried out through the driver; answers whether it was verified.
Result<bool> carry_out(const std::string& action, const Json& plan, const std::string& front_before,
                       DriverSession& driver, const RunContext& context) {
  auto target = cua_target(plan);
  if (!target) return fail(kNoTarget);
  Json arguments = member(plan, "cua");
  std::string tool;
  if (action == "click" || action == "scroll") {
    Json request = {{"session", driver.name()},
                    {"pid", target->pid},
                    {"window_id", target->window_id},
                    {"include_accessibility_tree", false},
                    {"include_screenshot", true},
                    {"max_image_dimension", 800}};
    auto state = driver.call("get_window_state", request);
    if (!state) return fail(state.error());
    if (auto matches = window_state_matches(plan, *state, *target); !matches) return fail(matches.error());
    auto point = screenshot_point(plan, *state);
    if (!point) return fail(point.error());
    arguments["x"] = point->first;
    arguments["y"] = point->second;
    if (action == "click") {
      const Json& capture = member(*state, "capture_id");
      if (capture.is_null()) return fail("Cua Driver 没有可绑定的窗口截图");
      arguments["capture_id"] = capture;
    }
    tool = action;
  } else if (action == "type") {
    tool = "type_text";
    if (driver.types_literally()) arguments["literal"] = true;
  } else if (action == "key") {
    tool = "press_key";
  } else {
    return fail("未知的 Cua Driver 桌面操作");
  }

  std::string pid = std::to_string(target->pid);
  auto front = front_id(context);
  if (!front) return fail(front.error());
  if (action == "click" && *front != pid) return fail("目标 App 已不在前台，取消坐标点击");
  if (front_before != pid && *front == pid) return fail("用户已切到目标 App，未发送输入。请重新确认后再操作");

  arguments["target"] = target->json();
  arguments["session"] = driver.name();
  arguments["delivery_mode"] = "background";
  if (context.stopped()) return fail("用户已停止");
  auto receipt = driver.call(tool, arguments);
  if (!receipt) return fail(receipt.error());
  auto verified = read_receipt(*receipt);
  if (!verified) return verified;

  auto after = front_id(context);
  if (!after) return fail(after.error());
  if (*after == pid && *after != front_before) return fail("目标 App 已成为前台，已停止后续操作。请核对当前界面");
  return *verified;
}

// Several key combinations, each planned by the helper for the same window
// and carried out in turn; verified only when every one was.
Result<bool> carry_out_keys(const Json& plan, std::vector<std::string> arguments, const std::string& front_before,
                            DriverSession& driver, const RunContext& context) {
  auto first = cua_target(plan);
  if (!first) return fail(kNoTarget);
  if (std::find(arguments.begin(), arguments.end(), "--shot-id") == arguments.end())
    arguments.insert(arguments.begin() + 1, {"--shot-id", std::to_string(first->window_id)});
  auto keys_at = std::find(arguments.begin(), arguments.end(), "--keys");
  if (keys_at == arguments.end() || keys_at + 1 == arguments.end()) return fail("缺少按键参数");
  size_t value = static_cast<size_t>(keys_at - arguments.begin()) + 1;

  bool all_verified = true;
  size_t done = 0;
  for (const Json& combination : member(member(plan, "cua"), "keys")) {
    if (!combination.is_string()) return fail("无效的按键参数");
    std::string processed = "已处理 " + std::to_string(done) + " 个按键";
    arguments[value] = combination.get<std::string>();
    auto single = run_helper(arguments, kHelperSeconds, context.stop);
    if (!single) return fail(processed + "：" + single.error());
    auto target = cua_target(*single);
    if (!target) return fail(kNoTarget);
    if (*target != *first) return fail(processed + "，目标窗口已改变，请核对界面");
    auto verified = carry_out("key", *single, front_before, driver, context);
    if (!verified) return fail(processed + "：" + verified.error());
    all_verified = all_verified && *verified;
    ++done;
  }
  return all_verified;
}

}  // namespace

std::optional<fs::path> locate_cua_driver() {
  auto exists = [](const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
  };
  if (const char* named = std::getenv("TALVI_CUA_DRIVER")) {
    std::string value = named;
    if (!value.empty() && value.front() == '/' && exists(value)) return fs::path(value);
    return std::nullopt;
  }
  std::vector<fs::path> places;
  if (const char* home = std::getenv("HOME"); home && *home) {
    places.push_back(fs::path(home) / ".local/bin/cua-driver");
    places.push_back(fs::path(home) / "Applications/CuaDriver.app/Contents/MacOS/cua-driver");
  }
  for (const char* path : {"/Applications/CuaDriver.app/Contents/MacOS/cua-driver", "/opt/homebrew/bin/cua-driver",
                           "/usr/local/bin/cua-driver"})
    places.emplace_back(path);
  for (const auto& place : places)
    if (exists(place)) return place;
  return std::nullopt;
}

std::optional<CuaTarget> cua_target(const Json& plan) {
  auto pid = unsigned_of(member(plan, "pid"));
  auto window = unsigned_of(member(member(plan, "window"), "id"));
  if (!pid || *pid < 1 || *pid > static_cast<std::uint64_t>(kMaxPid) || !window || *window == 0) return std::nullopt;
  return CuaTarget{static_cast<std::int64_t>(*pid), *window};
}

Status window_state_matches(const Json& plan, const Json& state, const CuaTarget& target) {
  const Json& window = member(plan, "window");
  const Json& bounds = member(state, "window_bounds");
  constexpr std::pair<const char*, const char*> kPairs[] = {{"x", "x"}, {"y", "y"}, {"w", "width"}, {"h", "height"}};
  for (const auto& [ours, theirs] : kPairs) {
    auto a = number_at(window, ours), b = number_at(bounds, theirs);
    if (!a || !b || !(std::fabs(*a - *b) <= 1)) return fail(kMismatch);
  }
  auto pid = unsigned_of(member(state, "pid"));
  auto window_id = unsigned_of(member(state, "window_id"));
  const Json& valid = member(state, "screenshot_frame_valid");
  if (!pid || *pid != static_cast<std::uint64_t>(target.pid) || !window_id || *window_id != target.window_id ||
      !valid.is_boolean() || !valid.get<bool>())
    return fail(kMismatch);
  return {};
}

Result<std::pair<double, double>> screenshot_point(const Json& plan, const Json& state) {
  const Json& cua = member(plan, "cua");
  const Json& window = member(plan, "window");
  auto x = number_at(cua, "x"), y = number_at(cua, "y");
  auto w = number_at(window, "w"), h = number_at(window, "h");
  const Json& width = member(state, "screenshot_width");
  const Json& height = member(state, "screenshot_height");
  if (!x || !y || !w || !h || !(*x >= 0 && *x < *w) || !(*y >= 0 && *y < *h) || !positive_whole(width) ||
      !positive_whole(height))
    return fail(kNoPoint);
  // Multiplied first: a point that lands on a whole pixel stays whole.
  return std::pair{*x * width.get<double>() / *w, *y * height.get<double>() / *h};
}

Result<bool> read_receipt(const Json& receipt) {
  const Json& effect = member(receipt, "effect");
  if (!effect.is_string()) return fail(kUnknownReceipt);
  std::string kind = effect.get<std::string>();
  if (kind == "confirmed") {
    const Json& verified = member(receipt, "verified");
    if (verified.is_boolean() && verified.get<bool>()) return true;
    const Json& evidence = member(receipt, "evidence");
    if (evidence.is_array())
      for (const Json& item : evidence)
        if (text_at(item, "kind") == "value_readback") return true;
    return false;
  }
  if (kind == "unverifiable" || kind == "suspected_noop") return false;
  if (kind == "refused" || kind == "partial") {
    std::string reason = text_at(member(receipt, "error"), "code");
    if (reason.empty()) reason = text_at(receipt, "code");
    if (reason.empty()) reason = "请核对操作后的界面";
    return fail("Cua Driver 未完整执行：" + reason);
  }
  return fail(kUnknownReceipt);
}

Result<Json> run_cua_action(const std::string& action, const std::vector<std::string>& helper_arguments,
                            RunContext& context) {
  auto path = locate_cua_driver();
  if (!path) return fail("没有找到 Cua Driver。请先安装并授权，或在设置中选择岚舟内置后端");
  std::vector<std::string> plan_arguments = helper_arguments;
  plan_arguments.push_back("--cua");

  // A press on an element or a scroll bar set needs no driver: the helper
  // answers without a plan, having acted itself.
  std::optional<Json> plan;
  if (action == "click" || action == "scroll") {
    auto planned = run_helper(plan_arguments, kHelperSeconds, context.stop);
    if (!planned) return fail(planned.error());
    if (!member(*planned, "cua").is_object()) return *planned;
    plan = std::move(*planned);
  }

  auto connection = mcp::start_private(driver_server(*path), Proxy{});
  if (!connection) return fail("无法连接 Cua Driver：" + connection.error());
  DriverSession driver(std::move(*connection), context);
  if (auto begun = driver.begin(); !begun) return fail(begun.error());

  auto before = front_id(context);
  if (!before) return fail(before.error());
  if (!plan) {
    auto planned = run_helper(plan_arguments, kHelperSeconds, context.stop);
    if (!planned) return fail(planned.error());
    plan = std::move(*planned);
  }
  if (!member(*plan, "cua").is_object()) return *plan;

  auto verified = member(member(*plan, "cua"), "keys").is_array()
                      ? carry_out_keys(*plan, plan_arguments, *before, driver, context)
                      : carry_out(action, *plan, *before, driver, context);
  if (!verified) return fail(verified.error());
  return Json{{"ok", true},
              {"text", *verified ? "Cua Driver 已处理后台操作" : "Cua Driver 已处理后台请求，请核对操作后的界面"},
              {"mode", "background"},
              {"verified", *verified},
              {"window", member(*plan, "window")}};
}

}  // namespace talvi::computer
