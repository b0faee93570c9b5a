// The process-wide pool of running MCP servers, keyed by server id and
// session scope (empty: one process shared by every conversation).
//
// Locks, always taken in this order: a key's start lock (held through a whole
// start, so one key never starts twice at once while other keys start in
// parallel), then the live-map mutex or the status mutex, each held only for
// a lookup, insert or removal, never across a start, handshake or request.
// Connections leave the pool as shared pointers: a process ends when its last
// user lets go, outside every pool lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "store/config.h"
#include "tools/mcp/connection.h"

namespace talvi::mcp {

// Who asks for a server: the conversation (empty outside one) and the proxy
// settings for each kind of connection. Shared connections start under the
// stored settings, so that conversations with different proxy choices do not
// restart them in turn; a conversation's own connections under its choice.
struct StartContext {
  std::string session_id;
  Proxy shared_proxy;
  Proxy session_proxy;
};

// The session scope of `server` in conversation `session_id`: empty (shared)
// unless the server must be private to each conversation.
std::string session_scope(const McpServer& server, const std::string& session_id);

// The arguments `server` starts with in scope `scope`.
std::vector<std::string> launch_args(const McpServer& server, const std::string& scope);

// Lowercase hex BLAKE3 of what the process is started with: command, args,
// env and cwd, and the proxy settings when they reach the child.
std::string launch_fingerprint(const McpServer& server, const std::vector<std::string>& args, const Proxy& proxy);

struct ConnectionKey {
  std::string server;
  std::string scope;
  auto operator<=>(const ConnectionKey&) const = default;
};

// The newest outcome of starting a key.
struct McpStatusRecord {
  std::optional<Json> tools;  // the tool list, or nothing after a failure
  std::string error;
  std::chrono::steady_clock::time_point at;
  std::string fingerprint;
};

// One session-scoped connection, for the list of per-conversation browsers.
struct SessionConnection {
  std::string server;
  std::string session;
  long age = 0;        // seconds since it started
  long idle = 0;       // seconds since its last completed call
  long closes_in = 0;  // seconds until the reaper may close it
};

// The pool's view of one server for the status route.
struct ServerStatus {
  bool running = false;
  Json tools = Json::array();  // [{"name", "description"}]
  Json error;                  // text or null
};

class McpPool {
 public:
  McpPool();
  ~McpPool();

  // The running connection of `server` for `context`, started (initialize,
  // tool list) when there is none, its fingerprint changed or `force` is set.
  // A failed start is remembered for 60 seconds: until then, with the same
  // fingerprint, unforced starts answer the same text without launching.
  Result<std::shared_ptr<McpConnection>> get_or_start(const StartContext& context, const McpServer& server,
                                                      bool force);

  // The live connection of `server` for `context` when it was started as
  // `server` would be now (same fingerprint): what get_or_start would answer
  // without starting anything. Marks it used.
  std::shared_ptr<McpConnection> ready(const StartContext& context, const McpServer& server);

  // The live connection of `server` for `context`, without starting one.
  std::shared_ptr<McpConnection> live(const StartContext& context, const McpServer& server) const;

  // Closes every connection whose server is not in `keep` (by id).
  void prune(const std::vector<McpServer>& keep);
  // Closes connections whose server was removed, disabled or changed its
  // command, args, env or cwd between `before` and `after`.
  void apply_server_changes(const std::vector<McpServer>& before, const std::vector<McpServer>& after);
  // Closes one connection (its process ends when its last user lets go).
  void close(const ConnectionKey& key);
  // Takes every connection scoped to `session_id` out of the pool; their
  // processes end when the caller (and any running call) lets go.
  std::vector<std::shared_ptr<McpConnection>> take_session(const std::string& session_id);
  // Ends every process and waits until each is gone.
  void shutdown_all();

  std::vector<SessionConnection> session_connections() const;
  std::map<std::string, ServerStatus> status() const;

  // Closes idle session-scoped connections that nobody but the pool holds.
  // Run by the reaper thread; public for tests.
  void reap_idle(std::chrono::seconds idle_limit);

 private:
  std::shared_ptr<std::mutex> start_lock(const ConnectionKey& key);
  // Takes the connections out of the live map; the caller lets them go
  // outside the lock.
  std::vector<std::shared_ptr<McpConnection>> take_if(
      const std::function<bool(const ConnectionKey&, const std::shared_ptr<McpConnection>&)>& predicate);

  mutable std::mutex start_locks_mutex_;
  std::map<ConnectionKey, std::shared_ptr<std::mutex>> start_locks_;
  mutable std::mutex live_mutex_;
  std::map<ConnectionKey, std::shared_ptr<McpConnection>> live_;
  mutable std::mutex status_mutex_;
  std::map<ConnectionKey, McpStatusRecord> status_;

  std::mutex reaper_mutex_;
  std::condition_variable reaper_wake_;
  bool stopping_ = false;
  std::thread reaper_;
};

// The process-wide pool, created on first use.
McpPool& mcp_pool();

// How long a session-scoped connection may stay idle: TALVI_MCP_IDLE_SECONDS
// (for tests), else 600 seconds.
std::chrono::seconds idle_limit();

// A connection of its own for one caller, never in the pool: `server`
// launched under `proxy`, initialized and its tool list read. The process
// ends when the caller lets go, also after a failed handshake.
Result<std::shared_ptr<McpConnection>> start_private(const McpServer& server, const Proxy& proxy);

// The connection test: a forced start under `proxy`, timed from before the
// start: {"ms", "tools": [{"name", "description"}]}. A server that is not
// enabled in the stored configuration is closed again at once, so that the
// test leaves nothing running that the settings never start.
Result<Json> test_server(const McpServer& server, const Proxy& proxy, bool keep_running);

}  // namespace talvi::mcp
