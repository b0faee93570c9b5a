#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace talvi::test {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::optional<std::filesystem::path>& log) {
  int out[2], err[2];
  if (log) {
    // Both ends are the file: the child appends, we read from the start.
    out[1] = ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    out[0] = out[1] < 0 ? -1 : ::open(log->c_str(), O_RDONLY | O_CLOEXEC);
    if (out[0] < 0) throw std::runtime_error("cannot open " + log->string());
    err[0] = -1;
    err[1] = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
    to_file_ = true;
  } else if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string item = *entry;
    std::string name = item.substr(0, item.find('='));
    if (!env.contains(name)) environment.push_back(item);
  }
  for (const auto& [name, value] : env)
    if (!value.empty()) environment.push_back(name + "=" + value);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::pump(std::chrono::milliseconds timeout) {
  char buffer[4096];
  if (to_file_) {
    // A file is always readable: nothing new is an empty read, not its end.
    ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
    if (got > 0) out_.append(buffer, static_cast<size_t>(got));
    else ::usleep(static_cast<useconds_t>(std::chrono::microseconds(timeout).count()));
    return;
  }
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(got));
    if (got == 0) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

void Child::drain_after_exit(std::chrono::steady_clock::time_point deadline) {
  // The child's own output is in the pipes already and is always read; their
  // end, which a process it left behind may hold off, is awaited only until
  // the deadline.
  for (;;) {
    if (!to_file_ && out_fd_ < 0 && err_fd_ < 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool late = to_file_ || left.count() <= 0;
    size_t before = out_.size() + err_.size();
    pump(late ? std::chrono::milliseconds(0) : std::min(left, std::chrono::milliseconds(100)));
    if (late && out_.size() + err_.size() == before) return;
  }
}

std::optional<std::string> Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    if (!to_file_) {
      if (out_fd_ < 0 && err_fd_ < 0) return std::nullopt;
      pump(std::chrono::milliseconds(50));
      continue;
    }
    // A log file never ends by itself: the child's end ends the wait.
    if (status_) {
      drain_after_exit(std::chrono::steady_clock::now());
      if (out_.find(text) == std::string::npos) return std::nullopt;
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      continue;
    }
    pump(std::chrono::milliseconds(50));
  }
  return out_;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      drain_after_exit(deadline);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    if (out_fd_ >= 0 || err_fd_ >= 0) pump(std::chrono::milliseconds(20));
    else ::usleep(20000);
  }
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Child child(argv, env);
  auto status = child.wait_exit(std::chrono::seconds(30));
  return {status.value_or(-1), child.out(), child.err()};
}

}  // namespace talvi::test
