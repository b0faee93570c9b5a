// The local proxy bridge: one SOCKS5 server on 127.0.0.1 per process that
// carries connections through proxy nodes. The SOCKS5 user name is the
// node's key, the password the bridge's own (made once per run).
//
// Thread-safe: started once on first use; worker threads that each accept
// and serve one connection at a time (at most 128 served at once; idle
// workers beyond one leave after 30 s). The node table and the failure
// records each have one mutex, held for lookup and update only.
//
// TALVI_BRIDGE_IDLE_SECONDS (read at start) shortens the 600-second close of
// a relayed connection on which nothing moved.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/config.h"

namespace talvi::proxy {

// "socks5://{node key}:{password}@127.0.0.1:{port}", starting the bridge and
// registering the node (at most 128 registrations; the least recently used
// is dropped). The bridge's start error, the same for every later call.
Result<std::string> bridge_url(const Node& node);

// The node key: "n" and 16 hex digits of a BLAKE3 hash of the node's whole
// JSON form, keyed with a random key made once per run.
std::string node_key(const Node& node);

// The last failed connection through the node with `node_key`: its text
// ("代理节点「…」：…") and age. Failures of other nodes never answer here.
struct BridgeFailure {
  std::string text;
  std::chrono::steady_clock::duration age;
};
std::optional<BridgeFailure> recent_bridge_failure(const std::string& node_key);

// The idle close of connections served from now on (600 s unless
// TALVI_BRIDGE_IDLE_SECONDS says otherwise at start).
void set_bridge_idle_limit(std::chrono::milliseconds limit);

}  // namespace talvi::proxy
