// TCP helpers over plain sockets. Every descriptor is opened close-on-exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace talvi {

struct Listener {
  Fd fd;
  std::uint16_t port = 0;  // read back from the bound socket
};

// Binds and listens on the first of `host`:first_port, first_port + 1, ... that
// is free, trying ports below min(first_port + count, 65535). For each port
// every address that `host` resolves to is tried in turn.
Result<Listener> listen_first_free(const std::string& host, std::uint16_t first_port, unsigned count);

// Connects to 127.0.0.1:port within `timeout`.
Result<Fd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// Sets the receive / send time-outs of a socket.
// Sends all of `bytes` (MSG_NOSIGNAL: a peer that went away is an error
// here, not a signal). False once the peer is gone or the socket was shut down.
bool send_all(int fd, std::string_view bytes);

void set_socket_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send);

}  // namespace talvi
