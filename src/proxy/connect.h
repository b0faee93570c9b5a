// The outbound half of a bridge connection: a stream to a target through a
// proxy node in the node's own protocol ("ss", "socks5", "trojan", "naive"),
// and the TLS client used by Trojan and naive nodes.
//
// A stream is used by one relay thread at a time; it is not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "store/config.h"

namespace talvi::proxy {

// What one read from a stream gave.
enum class ReadOutcome {
  kData,     // `bytes` holds plaintext
  kNothing,  // bytes arrived but completed no plaintext yet (or a time-out)
  kEnd,      // the peer closed cleanly
  kError,    // the connection failed; `error` says why
  kBroken,   // the node's bytes are not valid (a Shadowsocks tag or header
             // failed, or it ended mid-chunk); `error` says why
};

class NodeStream {
 public:
  virtual ~NodeStream() = default;

  // The underlying socket, for poll(2) and time limits.
  virtual int fd() const = 0;
  // Reads what is available (blocking on the socket's own time limit) and
  // appends the plaintext to `bytes`.
  virtual ReadOutcome read(std::string& bytes, std::string& error) = 0;
  // Plaintext (or TLS records) already buffered, to be read before polling.
  virtual bool pending() const = 0;
  // Writes all of `bytes` and flushes.
  virtual Status write(std::string_view bytes) = 0;
};

// A plain socket as a stream (the "socks5" node and the tests).
std::unique_ptr<NodeStream> plain_stream(Fd socket, std::string already_read = {});

// Opens a stream to host:port through the node: resolve, connect (10 s per
// address), then the node's handshake. The error text is the node's (the
// bridge prefixes "代理节点「…」：").
Result<std::unique_ptr<NodeStream>> connect_via_node(const Node& node, const std::string& host,
                                                      std::uint16_t port);

// TLS over a connected socket, server name from the node's sni or server;
// the socket is closed on failure. Writes the ⚠ line to standard error for
// a node that skips certificate checks.
Result<std::unique_ptr<NodeStream>> tls_connect(Fd socket, const Node& node, const std::vector<std::string>& alpn);

}  // namespace talvi::proxy
