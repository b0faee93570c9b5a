// A real OpenSSH server on 127.0.0.1 for tests of the command-line agents'
// remote runs: the system's /usr/sbin/sshd with a configuration, host key and
// user keys of its own in a temporary folder, on a free high port, logging in
// as the user who runs the tests (root included) by key only, or by key and
// password when asked.
//
// A session's $HOME is the server's own "home" folder, not the user's real
// one, so that the tests never write into the developer's home and a "~"
// expanded on the wrong side of the connection shows (sshd still starts the
// session's shell in the real home directory).
//
// One thread owns a server; the destructor ends sshd and every process its
// connections started (found by parent links, since each connection is a
// session of its own), and removes the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace talvi::test {

enum class PasswordLogin { kOff, kOn };

class SshServer {
 public:
  static constexpr const char* kSshd = "/usr/sbin/sshd";

  // The reason to skip a test that needs the server, when sshd is not
  // installed; nothing when it is.
  static std::optional<std::string> missing();

  // Starts sshd and waits until its port accepts connections. Throws
  // std::runtime_error with sshd's own output when it does not start.
  explicit SshServer(PasswordLogin password = PasswordLogin::kOff);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  unsigned port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& user() const { return user_; }
  const std::filesystem::path& dir() const { return dir_; }
  // $HOME of every session.
  std::filesystem::path home() const { return dir_ / "home"; }
  // The private key that the server accepts, and one that it does not know.
  std::filesystem::path key() const { return dir_ / "user_key"; }
  std::filesystem::path stranger_key() const { return dir_ / "stranger_key"; }

  // A profile's "host" value that reaches this server with `key` (the
  // accepted key by default), trusting its host key without a known-hosts
  // file and without the warning about adding it, which would otherwise
  // open every error text: "-F /dev/null -p PORT -i KEY
  // -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  // -o LogLevel=ERROR USER@127.0.0.1".
  std::string host_words() const { return host_words(key()); }
  std::string host_words(const std::filesystem::path& key) const;

  // What sshd has written to its standard error so far.
  std::string log() const;

 private:
  void stop();

  std::filesystem::path dir_;
  std::string user_;
  unsigned port_ = 0;
  int pid_ = -1;
};

}  // namespace talvi::test
