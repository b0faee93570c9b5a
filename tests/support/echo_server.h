// A loopback TCP server that sends back every byte it receives, for relay
// tests. Owns its listening socket on 127.0.0.1 (port chosen by the kernel),
// one accept thread and one thread per connection; the destructor closes
// everything and joins every thread. Any thread may call its members.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvi::test {

class EchoServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  // Guards clients_ and workers_.
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

}  // namespace talvi::test
