// Real proxy servers from Debian's packages (tinyproxy, microsocks,
// shadowsocks-libev, trojan, stunnel), started on 127.0.0.1 for one test and
// killed when it ends. Each object owns a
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
// every request line (TinyProxy::requests()); microsocks, ss-server and
// trojan print one line per client they connected to a target (targets()).
// Stopping the proxy (stop()) and seeing the client fail proves the same from
// the other side.
//
// The TLS peers present a certificate from TestCertificates (support/certs.h)
// and never print a password: the one log that holds it (trojan's) stays in
// the scratch folder and log() masks it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/certs.h"
#include "support/decoy_page.h"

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

// The ports tinyproxy lets CONNECT reach.
enum class ConnectPorts {
  kAny,
  // `ConnectPort 443`: a CONNECT to any other port answers 403.
  kOnly443,
};

// An HTTP proxy: `tinyproxy -d -c <generated config>` with Listen/Allow
// 127.0.0.1, LogLevel Info, a fixed ViaProxyName and optional BasicAuth.
// With BasicAuth a request without credentials answers 407, one with wrong
// credentials 401. Runs as the current user (root too).
class TinyProxy {
 public:
  // The name in the `Via: 1.1 talvi-tinyproxy (tinyproxy/VERSION)` header it
  // adds to every plain HTTP request it forwards.
  static constexpr std::string_view kViaName = "talvi-tinyproxy";

  explicit TinyProxy(std::optional<ProxyCredentials> credentials = std::nullopt,
                     ConnectPorts connect_ports = ConnectPorts::kAny);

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

// A Shadowsocks server: `ss-server -s 127.0.0.1 -p PORT -k PASSWORD -m METHOD
// -v`, TCP only. Methods: aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305
// (no 2022-blake3 ones). Its log does not hold the password (its command
// line does).
class ShadowsocksServer {
 public:
  ShadowsocksServer(std::string method, std::string password);

  unsigned short port() const { return port_; }
  // Everything ss-server printed.
  std::string log() const;
  // "host:port" of each target a client asked for, in order, as the client
  // sent it (a name is not resolved): ss-server prints "[PORT] connect to
  // HOST:PORT" once it has decrypted a request, before connecting, so a
  // client with a wrong password or method adds nothing.
  std::vector<std::string> targets() const;
  // Clients whose first bytes did not decrypt ("authentication error"): a
  // wrong password or method. ss-server does not close such a connection
  // but holds it open until its time-out, so the client sees no error at once.
  int authentication_errors() const;
  void stop() { process_->stop(); }

 private:
  ScratchDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// A trojan server: `trojan -c server.json` on 127.0.0.1 with one password,
// the chosen certificate and ALPN "http/1.1". A client with a wrong
// password is not refused: trojan relays its bytes unchanged to remote_port,
// by default a DecoyPage of its own that answers "decoy".
class TrojanServer {
 public:
  // `remote_port`: where trojan relays connections it does not accept; none
  // means its own DecoyPage.
  explicit TrojanServer(std::string password, TestCertificate certificate = TestCertificate::kSelfSigned,
                        std::optional<unsigned short> remote_port = std::nullopt);

  unsigned short port() const { return port_; }
  // Its own decoy page; throws std::logic_error when a remote_port was given.
  DecoyPage& decoy();
  // trojan's log (it logs the password at its INFO level), with every
  // occurrence of the password replaced by "********".
  std::string log() const;
  // "host:port" each authenticated client asked for, in order ("... requested
  // connection to HOST:PORT").
  std::vector<std::string> targets() const;
  // Connections it did not accept and relayed to remote_port ("not trojan
  // request, connecting to ...").
  int relayed() const;
  void stop() { process_->stop(); }

 private:
  ScratchDir dir_;
  std::string password_;
  std::unique_ptr<DecoyPage> decoy_;  // destroyed after the process
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// An HTTPS CONNECT proxy (a "naive"-style node): stunnel, in the foreground
// with a generated configuration, ends TLS on 127.0.0.1:port() with the
// chosen certificate and passes the plain bytes to a TinyProxy of its own
// (with the given BasicAuth and CONNECT ports). So a CONNECT answers
// "HTTP/1.0 200 Connection established", 407 without credentials, 401 with
// wrong ones, 403 to a port tinyproxy does not allow. stunnel negotiates no
// ALPN.
class HttpsConnectProxy {
 public:
  explicit HttpsConnectProxy(std::optional<ProxyCredentials> credentials = std::nullopt,
                             TestCertificate certificate = TestCertificate::kSelfSigned,
                             ConnectPorts connect_ports = ConnectPorts::kAny);

  unsigned short port() const { return port_; }
  std::string url() const;  // "https://127.0.0.1:{port}"
  // The tinyproxy behind it (its requests() are the requests carried).
  const TinyProxy& tinyproxy() const { return tinyproxy_; }
  // What stunnel printed.
  std::string log() const;
  // Stops stunnel (the TLS port then refuses connections); tinyproxy stays.
  void stop() { process_->stop(); }

 private:
  ScratchDir dir_;
  TinyProxy tinyproxy_;  // destroyed after stunnel
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace talvi::test
