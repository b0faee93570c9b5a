#include "support/ssh_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace talvi::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 5s;
// A port found free can be taken by someone else before sshd binds it.
constexpr int kStartAttempts = 3;

void make_key(const fs::path& path) {
  RunResult made = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "talvi-test", "-f", path.string()});
  if (made.status != 0) throw std::runtime_error("ssh-keygen failed: " + made.err);
}

bool port_accepts(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// Every process below `root`, by the parent links in /proc.
std::vector<int> descendants_of(int root) {
  std::multimap<int, int> children;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_all(it->path() / "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
    // After ") " come the state and the parent's pid.
    int parent = std::atoi(stat.c_str() + paren + 4);
    children.emplace(parent, std::stoi(name));
  }
  std::vector<int> found;
  std::deque<int> queue = {root};
  while (!queue.empty()) {
    auto [first, last] = children.equal_range(queue.front());
    queue.pop_front();
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return found;
}

// Starts sshd in the foreground (-D) with its log (-e) in `log`, in a process
// group of its own.
int start_sshd(const fs::path& config, const fs::path& log) {
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log.string());
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // sshd insists on being started by its absolute path.
    ::execl(SshServer::kSshd, SshServer::kSshd, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(log_fd);
  return pid;
}

}  // namespace

std::optional<std::string> SshServer::missing() {
  if (::access(kSshd, X_OK) == 0) return std::nullopt;
  return std::string(kSshd) + " is not installed: scripts/install-deps.sh installs openssh-server";
}

SshServer::SshServer(PasswordLogin password) : dir_(make_temp_dir("talvi-sshd")) {
  try {
    const passwd* entry = ::getpwuid(::getuid());
    if (!entry) throw std::runtime_error("no passwd entry for this user");
    user_ = entry->pw_name;
    bool root = ::getuid() == 0;
    // The privilege-separation folder that sshd run by root requires
    // (root's, not writable by others); the system's service makes it at
    // its start, so a container without an init system has never had it.
    if (root && !fs::exists("/run/sshd")) {
      fs::create_directories("/run/sshd");
      fs::permissions("/run/sshd", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    }
    fs::create_directories(home());
    make_key(dir_ / "host_key");
    make_key(key());
    make_key(stranger_key());
    fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");

    for (int attempt = 1;; ++attempt) {
      port_ = free_port();
      std::string config =
          "ListenAddress 127.0.0.1\n"
          "Port " + std::to_string(port_) + "\n"
          "HostKey " + (dir_ / "host_key").string() + "\n"
          "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n"
          "PubkeyAuthentication yes\n"
          "PasswordAuthentication " + (password == PasswordLogin::kOn ? "yes" : "no") + "\n"
          "KbdInteractiveAuthentication no\n"
          // The folder is the test's, whatever its owner and modes.
          "StrictModes no\n"
          // Without PAM, key login needs no account set-up in a container;
          // root's "*" password field does not count as a locked account.
          "UsePAM no\n"
          "PidFile " + (dir_ / "sshd.pid").string() + "\n"
          "PrintMotd no\n"
          "PrintLastLog no\n"
          "SetEnv HOME=" + home().string() + "\n";
      if (root) config += "PermitRootLogin prohibit-password\n";
      write_text(dir_ / "sshd_config", config);
      pid_ = start_sshd(dir_ / "sshd_config", dir_ / "sshd.log");
      auto deadline = std::chrono::steady_clock::now() + kStartLimit;
      bool ended = false;
      while (!port_accepts(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          ended = true;
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          stop();
          throw std::runtime_error("sshd did not listen within 10 s: " + log());
        }
        std::this_thread::sleep_for(20ms);
      }
      if (!ended) break;
      pid_ = -1;
      if (attempt == kStartAttempts || log().find("Bind to port") == std::string::npos)
        throw std::runtime_error("sshd ended at start: " + log());
    }
  } catch (...) {
    std::error_code error;
    fs::remove_all(dir_, error);
    throw;
  }
}

SshServer::~SshServer() {
  stop();
  std::error_code error;
  fs::remove_all(dir_, error);
}

void SshServer::stop() {
  if (pid_ <= 0) return;
  // Each connection is a session of its own that outlives the listener:
  // note them all before the listener goes and they lose their parent.
  std::vector<int> sessions = descendants_of(pid_);
  ::kill(pid_, SIGTERM);
  for (int pid : sessions) ::kill(pid, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

std::string SshServer::host_words(const fs::path& key) const {
  return "-F /dev/null -p " + std::to_string(port_) + " -i " + key.string() +
         " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " + user_ + "@127.0.0.1";
}

std::string SshServer::log() const { return read_all(dir_ / "sshd.log"); }

}  // namespace talvi::test
