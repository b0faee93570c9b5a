#include "support/proxies.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "support/temp_home.h"

extern char** environ;

namespace talvi::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr int kStartAttempts = 5;

// Inodes of the TCP sockets listening on `port` (any address), from
// /proc/net/tcp and tcp6: "sl local_address rem_address st ... inode".
std::set<std::string> listening_inodes(unsigned short port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_file(table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether process `pid` holds one of the sockets `inodes` names.
bool holds_socket(int pid, const std::set<std::string>& inodes) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[") && target.ends_with("]") &&
        inodes.contains(target.substr(8, target.size() - 9)))
      return true;
  }
  return false;
}

// Starts a server on a free loopback port. `start` builds and starts it for
// one port; a start that does not end up listening is killed and retried on
// another port (a parallel test may have taken the first).
std::unique_ptr<ServerProcess> start_on_free_port(
    const std::string& program, unsigned short& port,
    const std::function<std::unique_ptr<ServerProcess>(unsigned short)>& start) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port = free_port();
    auto process = start(port);
    if (process->wait_listening(port, kStartTimeout)) return process;
  }
  throw std::runtime_error(program + " 未能在 127.0.0.1 上开始监听");
}

std::vector<std::string> lines_after(const std::string& text, std::string_view marker) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find(marker);
    if (at != std::string::npos) found.push_back(line.substr(at + marker.size()));
  }
  return found;
}

}  // namespace

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + errno_text(errno));
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  if (argv.empty()) throw std::runtime_error("没有要启动的程序");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own group, so that the destructor also ends anything it forks.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> pointers;
  for (const auto& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0)
    throw std::runtime_error("无法启动 " + argv[0] + "：" + errno_text(error) + "（请先运行 scripts/install-deps.sh）");
  pid_ = pid;
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::stop() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool ServerProcess::running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

bool ServerProcess::wait_listening(unsigned short port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (holds_socket(pid_, listening_inodes(port))) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TinyProxy::TinyProxy(std::optional<ProxyCredentials> credentials, ConnectPorts connect_ports)
    : dir_("talvi-tinyproxy") {
  process_ = start_on_free_port("tinyproxy", port_, [&](unsigned short port) {
    std::filesystem::remove(dir_.path() / "tinyproxy.log");
    // No User line: as root tinyproxy then stays root (with a warning) and can
    // write its log here; with a User it would drop to an account that cannot.
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Allow 127.0.0.1\n"
                         "Timeout 60\n"
                         "MaxClients 100\n"
                         "LogFile \"" + (dir_.path() / "tinyproxy.log").string() + "\"\n"
                         "LogLevel Info\n"
                         "ViaProxyName \"" + std::string(kViaName) + "\"\n";
    if (credentials) config += "BasicAuth " + credentials->user + " " + credentials->password + "\n";
    // Without any ConnectPort line tinyproxy allows CONNECT to every port.
    if (connect_ports == ConnectPorts::kOnly443) config += "ConnectPort 443\n";
    write_text(dir_.path() / "tinyproxy.conf", config);
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_.path() / "tinyproxy.conf").string()},
        dir_.path() / "output.log");
  });
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const { return read_file(dir_.path() / "tinyproxy.log").value_or(""); }

std::vector<std::string> TinyProxy::requests() const {
  // "CONNECT   Dec 13 14:47:34.488 [10014]: Request (file descriptor 5): GET http://... HTTP/1.1"
  std::vector<std::string> found;
  for (auto& rest : lines_after(log(), "]: Request (file descriptor ")) {
    size_t at = rest.find("): ");
    if (at != std::string::npos) found.push_back(rest.substr(at + 3));
  }
  return found;
}

MicroSocks::MicroSocks(std::optional<ProxyCredentials> credentials) : dir_("talvi-microsocks") {
  process_ = start_on_free_port("microsocks", port_, [&](unsigned short port) {
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (credentials) argv.insert(argv.end(), {"-u", credentials->user, "-P", credentials->password});
    return std::make_unique<ServerProcess>(argv, dir_.path() / "output.log");
  });
}

std::string MicroSocks::url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }

std::string MicroSocks::log() const { return read_file(dir_.path() / "output.log").value_or(""); }

std::vector<std::string> MicroSocks::targets() const { return lines_after(log(), ": connected to "); }

ShadowsocksServer::ShadowsocksServer(std::string method, std::string password) : dir_("talvi-ss-server") {
  process_ = start_on_free_port("ss-server", port_, [&](unsigned short port) {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m",
                                 method, "-v"},
        dir_.path() / "output.log");
  });
}

std::string ShadowsocksServer::log() const { return read_file(dir_.path() / "output.log").value_or(""); }

std::vector<std::string> ShadowsocksServer::targets() const { return lines_after(log(), "] connect to "); }

int ShadowsocksServer::authentication_errors() const {
  // " ERROR: failed to handshake with 127.0.0.1: authentication error"
  return static_cast<int>(lines_after(log(), ": authentication error").size());
}

TrojanServer::TrojanServer(std::string password, TestCertificate certificate,
                           std::optional<unsigned short> remote_port)
    : dir_("talvi-trojan"), password_(std::move(password)) {
  if (!remote_port) {
    decoy_ = std::make_unique<DecoyPage>();
    remote_port = decoy_->port();
  }
  const TestCertificates& certificates = TestCertificates::get();
  process_ = start_on_free_port("trojan", port_, [&](unsigned short port) {
    // log_level 1 (INFO) logs each target, and the password too: the log
    // stays in the scratch folder.
    Json config = {{"run_type", "server"},
                   {"local_addr", "127.0.0.1"},
                   {"local_port", port},
                   {"remote_addr", "127.0.0.1"},
                   {"remote_port", *remote_port},
                   {"password", Json::array({password_})},
                   {"log_level", 1},
                   {"ssl",
                    {{"cert", certificates.cert(certificate).string()},
                     {"key", certificates.key(certificate).string()},
                     {"alpn", Json::array({"http/1.1"})}}}};
    write_text(dir_.path() / "server.json", config.dump());
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"trojan", "-c", (dir_.path() / "server.json").string()}, dir_.path() / "output.log");
  });
}

DecoyPage& TrojanServer::decoy() {
  if (!decoy_) throw std::logic_error("this trojan server relays to a port of the caller's, not to a decoy page");
  return *decoy_;
}

std::string TrojanServer::log() const {
  std::string text = read_file(dir_.path() / "output.log").value_or("");
  if (password_.empty()) return text;
  for (size_t at = text.find(password_); at != std::string::npos; at = text.find(password_, at + 8))
    text.replace(at, password_.size(), "********");
  return text;
}

std::vector<std::string> TrojanServer::targets() const { return lines_after(log(), " requested connection to "); }

int TrojanServer::relayed() const {
  return static_cast<int>(lines_after(log(), " not trojan request, connecting to ").size());
}

HttpsConnectProxy::HttpsConnectProxy(std::optional<ProxyCredentials> credentials, TestCertificate certificate,
                                     ConnectPorts connect_ports)
    : dir_("talvi-stunnel"), tinyproxy_(std::move(credentials), connect_ports) {
  const TestCertificates& certificates = TestCertificates::get();
  process_ = start_on_free_port("stunnel", port_, [&](unsigned short port) {
    // foreground = yes: no fork, and the log goes to standard error (syslog
    // off); "pid =" writes no pid file.
    std::string config = "foreground = yes\n"
                         "pid =\n"
                         "syslog = no\n"
                         "[https-proxy]\n"
                         "accept = 127.0.0.1:" + std::to_string(port) + "\n"
                         "connect = 127.0.0.1:" + std::to_string(tinyproxy_.port()) + "\n"
                         "cert = " + certificates.cert(certificate).string() + "\n"
                         "key = " + certificates.key(certificate).string() + "\n";
    write_text(dir_.path() / "stunnel.conf", config);
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"stunnel", (dir_.path() / "stunnel.conf").string()}, dir_.path() / "output.log");
  });
}

std::string HttpsConnectProxy::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string HttpsConnectProxy::log() const { return read_file(dir_.path() / "output.log").value_or(""); }

}  // namespace talvi::test
