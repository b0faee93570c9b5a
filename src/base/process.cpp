#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/files.h"

extern char** environ;

namespace talvi {

namespace {

std::vector<char*> to_argv(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Children start with no blocked signals and default dispositions, whatever
// the calling thread blocks (the terminal mode blocks SIGINT for its own
// Ctrl+C thread).
struct CleanSignals {
  CleanSignals() {
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanSignals() { posix_spawnattr_destroy(&attributes); }
  CleanSignals(const CleanSignals&) = delete;
  CleanSignals& operator=(const CleanSignals&) = delete;
  posix_spawnattr_t attributes;
};

}  // namespace

int wait_process(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

Result<int> spawn_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("没有要启动的程序");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto pointers = to_argv(argv);
  pid_t pid = 0;
  CleanSignals signals;
  int error = posix_spawnp(&pid, argv[0].c_str(), &actions, &signals.attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("无法启动 " + argv[0] + "：" + errno_text(error));
  return static_cast<int>(pid);
}

std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Result<ProcessOutput> run_capture(const std::vector<std::string>& argv, const std::string& input,
                                  ErrorOutput error_output) {
  if (argv.empty()) return fail("没有要启动的程序");
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return fail("无法创建管道：" + errno_text(errno));
  Fd child_in(to_child[0]), write_end(to_child[1]);
  if (::pipe2(from_child, O_CLOEXEC) != 0) return fail("无法创建管道：" + errno_text(errno));
  Fd read_end(from_child[0]), child_out(from_child[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  if (error_output == ErrorOutput::kDiscard) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto pointers = to_argv(argv);
  pid_t pid = 0;
  CleanSignals signals;
  int error = posix_spawnp(&pid, argv[0].c_str(), &actions, &signals.attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("无法启动 " + argv[0] + "：" + errno_text(error));
  child_in.reset();
  child_out.reset();

  // Feed and drain together so that neither pipe can fill up and stall both sides.
  ProcessOutput output;
  size_t fed = 0;
  if (input.empty()) write_end.reset();
  ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
  while (read_end.valid()) {
    pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {write_end.get(), POLLOUT, 0}};
    if (::poll(fds, write_end.valid() ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (write_end.valid() && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t written = ::write(write_end.get(), input.data() + fed, input.size() - fed);
      if (written > 0) fed += static_cast<size_t>(written);
      if (written < 0 && errno != EAGAIN && errno != EINTR) write_end.reset();
      if (fed == input.size()) write_end.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
      if (got > 0) output.out.append(buffer, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) read_end.reset();
    }
  }
  write_end.reset();
  output.exit_status = wait_process(pid);
  return output;
}

}  // namespace talvi
