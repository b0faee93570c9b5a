// Real proxy servers from Debian's packages (tinyproxy, microsocks), started
// on 127.0.0.1 for one test and killed when it ends. Each object owns a
// scratch folder for its configuration and logs and the server's process
// group. Construct, use and destroy each object on one thread.
//
// Ports: a port from free_port() can be taken by a parallel test before the
// server binds it, so a start only counts once /proc shows that this very
// process listens on the port; otherwise the server is killed and started
// again on another port.
//
// How a test proves the proxy carried a request: the fake model records a
// `via` header added by tinyproxy (TinyProxy::kViaName) and tinyproxy logs
// every request line (TinyProxy::requests()); microsocks prints one line per
// client it connected to a target (MicroSocks::targets()). Stopping the proxy
// (stop()) and seeing the client fail proves the same from the other side.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvi::test {

// A fresh folder under the temporary directory, removed with its contents.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A server program in its own process group, standard input /dev/null,
// standard output and error written to `output` (truncated first). The
// destructor kills the group and reaps the process.
class ServerProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& output);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once this process (not another program) holds a listening TCP
  // socket on `port`; false when it ends first or the time runs out.
  bool wait_listening(unsigned short port, std::chrono::milliseconds timeout);
  // Kills and reaps it now; later calls do nothing.
  void stop();
  bool running();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

struct ProxyCredentials {
  std::string user;
  std::string password;  // a single word: tinyproxy's configuration has no quoting for it
};

// An HTTP proxy: `tinyproxy -d -c <generated config>` with Listen/Allow
// 127.0.0.1, LogLevel Info, a fixed ViaProxyName and optional BasicAuth.
// CONNECT is allowed to every port. Runs as the current user (root too).
class TinyProxy {
 public:
  // The name in the `Via: 1.1 talvi-tinyproxy (tinyproxy/VERSION)` header it
  // adds to every plain HTTP request it forwards.
  static constexpr std::string_view kViaName = "talvi-tinyproxy";

  explicit TinyProxy(std::optional<ProxyCredentials> credentials = std::nullopt);

  unsigned short port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}"
  // tinyproxy's own log file.
  std::string log() const;
  // The request lines it logged, in order, such as
  // "GET http://127.0.0.1:4000/v1/models HTTP/1.1" or "CONNECT 127.0.0.1:4000 HTTP/1.1".
  std::vector<std::string> requests() const;
  // Kills it now; the port then refuses connections.
  void stop() { process_->stop(); }

 private:
  ScratchDir dir_;  // declared before process_ so the process dies first
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// A SOCKS5 proxy: `microsocks -i 127.0.0.1 -p PORT [-u USER -P PASSWORD]`.
class MicroSocks {
 public:
  explicit MicroSocks(std::optional<ProxyCredentials> credentials = std::nullopt);

  unsigned short port() const { return port_; }
  std::string url() const;  // "socks5://127.0.0.1:{port}"
  // Everything microsocks printed.
  std::string log() const;
  // "host:port" of each client connection it relayed, in order: microsocks
  // prints "client[N] ADDRESS: connected to HOST:PORT" once the target
  // connection stands (a failed handshake or target prints nothing).
  std::vector<std::string> targets() const;
  int connections() const { return static_cast<int>(targets().size()); }
  void stop() { process_->stop(); }

 private:
  ScratchDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace talvi::test
