#include "tools/mcp/pool.h"

#include <algorithm>
#include <cstdlib>

#include "base/hash.h"
#include "base/text.h"
#include "base/version.h"
#include "tools/mcp/browser.h"
#include "tools/mcp/launch.h"

namespace talvi::mcp {

namespace {

constexpr auto kFailureMemory = std::chrono::seconds(60);
constexpr long kHandshakeSeconds = 90;
constexpr int kMaxListCalls = 20;

// Initialize, then the tool list (unless the server says it has no tools).
Status handshake(McpConnection& connection) {
  Json params = {{"protocolVersion", "2025-06-18"},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "talvi"}, {"title", "岚舟 Talvi"}, {"version", kVersion}}}};
  auto initialized = connection.request("initialize", params, kHandshakeSeconds);
  if (!initialized) return fail(initialized.error());
  if (auto sent = connection.notify("notifications/initialized", Json::object()); !sent)
    return fail(connection.exit_description());

  Json tools = Json::array();
  auto capabilities = initialized->is_object() ? initialized->find("capabilities") : initialized->end();
  bool has_tools = !initialized->is_object() || capabilities == initialized->end() || !capabilities->is_object() ||
                   capabilities->contains("tools");
  if (has_tools) {
    Json params = Json::object();
    for (int call = 0; call < kMaxListCalls; ++call) {
      auto page = connection.request("tools/list", params, kHandshakeSeconds);
      if (!page) return fail(page.error());
      if (!page->is_object()) break;
      if (auto listed = page->find("tools"); listed != page->end() && listed->is_array())
        for (auto& tool : *listed) tools.push_back(std::move(tool));
      auto cursor = page->find("nextCursor");
      if (cursor == page->end() || cursor->is_null()) break;
      params = {{"cursor", *cursor}};
    }
  }
  connection.tools = std::move(tools);
  return {};
}

long seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

bool same_launch(const McpServer& a, const McpServer& b) {
  return a.command == b.command && a.args == b.args && a.env == b.env && a.cwd == b.cwd;
}

}  // namespace

std::string session_scope(const McpServer& server, const std::string& session_id) {
  return browser_scope(server, session_id);
}

std::vector<std::string> launch_args(const McpServer& server, const std::string& scope) {
  return profile_args(server, scope);
}

std::string launch_fingerprint(const McpServer& server, const std::vector<std::string>& args, const Proxy& proxy) {
  Json env = Json::object();
  for (const auto& [name, value] : server.env) env[name] = value;
  Json parts = Json::array({trim(server.command), args, env, server.cwd});
  if (proxy.apply_to_shell) {
    Json nodes = Json::array();
    for (const Node& node : proxy.nodes)
      nodes.push_back({node.id, node.name, node.kind, node.server, node.port, node.password, node.method,
                       node.username, node.sni, node.skip_cert_verify});
    parts.push_back({proxy.mode, proxy.url, proxy.no_proxy, nodes, proxy.node, proxy.apply_to_shell});
  }
  return blake3_hex(dump_compact(parts));
}

McpPool::McpPool() {
  reaper_ = std::thread([this] {
    std::unique_lock lock(reaper_mutex_);
    while (!stopping_) {
      std::chrono::seconds limit = idle_limit();
      auto round = std::clamp(limit / 4, std::chrono::seconds(1), std::chrono::seconds(60));
      reaper_wake_.wait_for(lock, round, [this] { return stopping_; });
      if (stopping_) break;
      lock.unlock();
      reap_idle(limit);
      lock.lock();
    }
  });
}

McpPool::~McpPool() {
  {
    std::lock_guard lock(reaper_mutex_);
    stopping_ = true;
  }
  reaper_wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  shutdown_all();
}

std::shared_ptr<std::mutex> McpPool::start_lock(const ConnectionKey& key) {
  std::lock_guard lock(start_locks_mutex_);
  auto& slot = start_locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<std::shared_ptr<McpConnection>> McpPool::get_or_start(const StartContext& context, const McpServer& server,
                                                             bool force) {
  ConnectionKey key{server.id, session_scope(server, context.session_id)};
  const Proxy& proxy = key.scope.empty() ? context.shared_proxy : context.session_proxy;
  std::vector<std::string> args = launch_args(server, key.scope);
  std::string fingerprint = launch_fingerprint(server, args, proxy);

  auto lock_of_key = start_lock(key);
  std::lock_guard start_guard(*lock_of_key);
  auto now = std::chrono::steady_clock::now();
  std::shared_ptr<McpConnection> replaced;
  {
    std::lock_guard lock(live_mutex_);
    auto found = live_.find(key);
    if (found != live_.end()) {
      if (!force && found->second->fingerprint == fingerprint && found->second->alive()) {
        found->second->touch();
        return found->second;
      }
      replaced = std::move(found->second);
      live_.erase(found);
    }
  }
  if (!force) {
    std::lock_guard lock(status_mutex_);
    auto found = status_.find(key);
    if (found != status_.end() && !found->second.tools && now - found->second.at < kFailureMemory &&
        found->second.fingerprint == fingerprint)
      return fail(found->second.error);
  }
  replaced.reset();  // the old process ends before the new one starts

  auto record = [&](std::optional<Json> tools, std::string error) {
    std::lock_guard lock(status_mutex_);
    status_[key] = McpStatusRecord{std::move(tools), std::move(error), std::chrono::steady_clock::now(), fingerprint};
  };
  make_profile_dir(server, key.scope);
  auto options = launch_options(server, args, proxy);
  if (!options) {
    record(std::nullopt, options.error());
    return fail(options.error());
  }
  auto connection = McpConnection::start(*options, trim(server.command));
  if (!connection) {
    record(std::nullopt, connection.error());
    return fail(connection.error());
  }
  if (auto shaken = handshake(**connection); !shaken) {
    connection->reset();
    record(std::nullopt, shaken.error());
    return fail(shaken.error());
  }
  (*connection)->fingerprint = fingerprint;
  record((*connection)->tools, {});
  {
    std::lock_guard lock(live_mutex_);
    replaced = std::exchange(live_[key], *connection);
  }
  replaced.reset();
  return *connection;
}

std::shared_ptr<McpConnection> McpPool::ready(const StartContext& context, const McpServer& server) {
  ConnectionKey key{server.id, session_scope(server, context.session_id)};
  const Proxy& proxy = key.scope.empty() ? context.shared_proxy : context.session_proxy;
  std::string fingerprint = launch_fingerprint(server, launch_args(server, key.scope), proxy);
  std::lock_guard lock(live_mutex_);
  auto found = live_.find(key);
  if (found == live_.end() || !found->second->alive() || found->second->fingerprint != fingerprint) return nullptr;
  found->second->touch();
  return found->second;
}

std::shared_ptr<McpConnection> McpPool::live(const StartContext& context, const McpServer& server) const {
  ConnectionKey key{server.id, session_scope(server, context.session_id)};
  std::lock_guard lock(live_mutex_);
  auto found = live_.find(key);
  if (found == live_.end() || !found->second->alive()) return nullptr;
  return found->second;
}

std::vector<std::shared_ptr<McpConnection>> McpPool::take_if(
    const std::function<bool(const ConnectionKey&, const std::shared_ptr<McpConnection>&)>& predicate) {
  std::vector<std::shared_ptr<McpConnection>> taken;
  std::lock_guard lock(live_mutex_);
  for (auto it = live_.begin(); it != live_.end();) {
    if (predicate(it->first, it->second)) {
      taken.push_back(std::move(it->second));
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void McpPool::prune(const std::vector<McpServer>& keep) {
  take_if([&](const ConnectionKey& key, const std::shared_ptr<McpConnection>&) {
    return std::none_of(keep.begin(), keep.end(), [&](const McpServer& server) { return server.id == key.server; });
  });
}

void McpPool::apply_server_changes(const std::vector<McpServer>& before, const std::vector<McpServer>& after) {
  take_if([&](const ConnectionKey& key, const std::shared_ptr<McpConnection>&) {
    auto now = std::find_if(after.begin(), after.end(), [&](const McpServer& s) { return s.id == key.server; });
    if (now == after.end() || !now->enabled) return true;
    auto then = std::find_if(before.begin(), before.end(), [&](const McpServer& s) { return s.id == key.server; });
    return then == before.end() || !same_launch(*then, *now);
  });
}

void McpPool::close(const ConnectionKey& key) {
  take_if([&](const ConnectionKey& candidate, const std::shared_ptr<McpConnection>&) { return candidate == key; });
}

std::vector<std::shared_ptr<McpConnection>> McpPool::take_session(const std::string& session_id) {
  return take_if([&](const ConnectionKey& key, const std::shared_ptr<McpConnection>&) {
    return !key.scope.empty() && key.scope == session_id;
  });
}

void McpPool::shutdown_all() {
  auto taken = take_if([](const ConnectionKey&, const std::shared_ptr<McpConnection>&) { return true; });
  // Each process gets its grace at the same time, not one after another.
  std::vector<std::thread> enders;
  for (auto& connection : taken)
    enders.emplace_back([connection = std::move(connection)]() mutable { connection.reset(); });
  for (auto& ender : enders) ender.join();
}

void McpPool::reap_idle(std::chrono::seconds limit) {
  auto now = std::chrono::steady_clock::now();
  // Under the live-map mutex nobody can take a new reference from the map,
  // so a use count of one means the pool alone holds the connection.
  auto taken = take_if([&](const ConnectionKey& key, const std::shared_ptr<McpConnection>& connection) {
    return !key.scope.empty() && connection.use_count() == 1 && now - connection->last_used() > limit;
  });
}

std::vector<SessionConnection> McpPool::session_connections() const {
  auto now = std::chrono::steady_clock::now();
  long limit = static_cast<long>(idle_limit().count());
  std::vector<SessionConnection> list;
  std::lock_guard lock(live_mutex_);
  for (const auto& [key, connection] : live_) {
    if (key.scope.empty()) continue;
    long idle = seconds_between(connection->last_used(), now);
    list.push_back({key.server, key.scope, seconds_between(connection->started, now), idle,
                    std::max(0L, limit - idle)});
  }
  return list;
}

std::map<std::string, ServerStatus> McpPool::status() const {
  std::map<std::string, ServerStatus> servers;
  {
    std::lock_guard lock(live_mutex_);
    for (const auto& [key, connection] : live_)
      if (connection->alive()) servers[key.server].running = true;
  }
  std::map<std::string, const McpStatusRecord*> newest;
  std::lock_guard lock(status_mutex_);
  for (const auto& [key, record] : status_) {
    auto& best = newest[key.server];
    if (!best || record.at > best->at) best = &record;
  }
  for (const auto& [server, record] : newest) {
    ServerStatus& status = servers[server];
    if (record->tools) {
      for (const Json& tool : *record->tools) {
        if (!tool.is_object()) continue;
        auto name = tool.find("name");
        auto description = tool.find("description");
        status.tools.push_back({{"name", name != tool.end() ? *name : Json("")},
                                {"description", description != tool.end() && description->is_string()
                                                    ? *description
                                                    : Json("")}});
      }
    } else {
      status.error = record->error;
    }
  }
  return servers;
}

McpPool& mcp_pool() {
  static McpPool pool;
  return pool;
}

std::chrono::seconds idle_limit() {
  if (const char* text = std::getenv("TALVI_MCP_IDLE_SECONDS")) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return std::chrono::seconds(value);
  }
  return std::chrono::seconds(600);
}

Result<std::shared_ptr<McpConnection>> start_private(const McpServer& server, const Proxy& proxy) {
  auto options = launch_options(server, server.args, proxy);
  if (!options) return fail(options.error());
  auto connection = McpConnection::start(*options, trim(server.command));
  if (!connection) return fail(connection.error());
  if (auto shaken = handshake(**connection); !shaken) return fail(shaken.error());
  return *connection;
}

Result<Json> test_server(const McpServer& server, const Proxy& proxy, bool keep_running) {
  auto started = std::chrono::steady_clock::now();
  StartContext context{{}, proxy, proxy};
  auto connection = mcp_pool().get_or_start(context, server, true);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!connection) return fail(connection.error());
  Json tools = Json::array();
  for (const Json& tool : (*connection)->tools) {
    if (!tool.is_object()) continue;
    auto description = tool.find("description");
    tools.push_back({{"name", tool.value("name", Json(""))},
                     {"description", description != tool.end() && description->is_string() ? *description : Json("")}});
  }
  if (!keep_running) {
    connection->reset();
    mcp_pool().close({server.id, session_scope(server, {})});
  }
  return Json{{"ms", elapsed.count()}, {"tools", std::move(tools)}};
}

}  // namespace talvi::mcp
