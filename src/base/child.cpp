#include "base/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace talvi {

namespace {

// How often end_group looks whether the group is gone before the KILL is due.
constexpr std::chrono::milliseconds kGroupPoll{10};

// posix_spawn's two attribute records, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

std::vector<std::string> child_environment(const ChildOptions& options) {
  auto replaced = [&](std::string_view name) {
    if (std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end()) return true;
    return std::any_of(options.set.begin(), options.set.end(), [&](const auto& pair) { return pair.first == name; });
  };
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (!replaced(text.substr(0, text.find('=')))) environment.emplace_back(text);
  }
  for (const auto& [name, value] : options.set) environment.push_back(name + "=" + value);
  return environment;
}

std::vector<char*> pointers_to(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Whether a process of group `group` runs (not a zombie), read from /proc;
// true where there is no /proc to read.
bool group_has_running_member(int group) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc", error);
  if (error) return true;
  for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = read_file(it->path() / "stat").value_or("");
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    int parent = 0, process_group = 0;
    if (fields >> state >> parent >> process_group && process_group == group && state != "Z" && state != "X")
      return true;
  }
  return false;
}

ChildExit decode(int status) {
  ChildExit exit;
  if (WIFSIGNALED(status)) {
    exit.signaled = true;
    exit.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  }
  return exit;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty()) return fail("没有要启动的程序");
  int in[2] = {-1, -1}, out[2], err[2];
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return fail(errno_text(errno));
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text(errno));
  Fd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(errno_text(errno));
  Fd err_read(err[0]), err_write(err[1]);

  SpawnSetup setup;
  // Standard input is /dev/null rather than a closed descriptor: with 0
  // closed, the first file the command opens would become its input.
  if (options.stdin_pipe) posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), 0);
  else posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.directory.c_str());

  // A group of its own, so that TERM and KILL reach everything it starts. The
  // program ignores SIGPIPE, and ignored signals survive exec: without the
  // reset, "yes | head -1" would never see its pipe close.
  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment = child_environment(options);
  auto argv_pointers = pointers_to(argv);
  auto environment_pointers = pointers_to(environment);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, argv_pointers.data(),
                            environment_pointers.data());
  if (error != 0) return fail(errno_text(error));

  ChildProcess child;
  child.pid_ = pid;
  child.kill_grace_ = options.kill_grace;
  child.end_descendants_ = options.end_descendants;
  child.stdin_ = std::move(in_write);
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      kill_grace_(other.kill_grace_),
      end_descendants_(other.end_descendants_),
      ended_strays_(other.ended_strays_),
      strays_(std::move(other.strays_)),
      reaped_(other.reaped_),
      ended_(other.ended_),
      exit_(other.exit_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    kill_grace_ = other.kill_grace_;
    end_descendants_ = other.end_descendants_;
    ended_strays_ = other.ended_strays_;
    strays_ = std::move(other.strays_);
    reaped_ = other.reaped_;
    ended_ = other.ended_;
    exit_ = other.exit_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0) end_group();
  pid_ = -1;
}

bool ChildProcess::reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got == pid_) {
      exit_ = decode(status);
      reaped_ = true;
      return true;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (SIGCHLD set to be ignored); its status is lost.
    exit_ = ChildExit{false, -1, 0};
    reaped_ = true;
    return true;
  }
}

// While the leader is unreaped its zombie keeps the group id taken, so a
// signal to the group can reach no one else. Once it is reaped, a living
// member keeps the id taken just the same. Members that have ended but wait
// for their new parent to reap them count as gone: some containers' first
// process reaps late, or never.
bool ChildProcess::group_alive() const {
  if (::kill(-pid_, 0) != 0 && errno != EPERM) return false;
  return !reaped_ || group_has_running_member(pid_);
}

std::optional<ChildExit> ChildProcess::poll_exit() {
  if (pid_ <= 0) return std::nullopt;
  if (!reap(false)) return std::nullopt;
  return exit_;
}

void ChildProcess::note_descendants() {
  // Descendants that left the group are found while their parent links
  // still lead here: once the leader is gone they belong to init.
  if (!end_descendants_ || pid_ <= 0 || ended_strays_) return;
  for (const ProcessStamp& process : process_descendants(pid_)) {
    if (::getpgid(process.pid) == pid_) continue;
    bool known = std::any_of(strays_.begin(), strays_.end(), [&](const ProcessStamp& p) {
      return p.pid == process.pid && p.start == process.start;
    });
    if (!known) strays_.push_back(process);
  }
}

ChildExit ChildProcess::end_group() {
  // Once ended, members that have not been reaped by their new parent yet
  // still count as the group; they must not cost a second grace period.
  if (pid_ <= 0 || ended_) return exit_;
  note_descendants();
  ended_ = true;
  ended_strays_ = true;
  stdin_.reset();
  std::vector<ProcessStamp> strays = std::move(strays_);
  auto strays_alive = [&] { return std::any_of(strays.begin(), strays.end(), stamped_running); };
  if (reaped_ && !group_alive() && strays.empty()) return exit_;
  ::kill(-pid_, SIGTERM);
  // The group ends what it started first: a browser that its driver closes
  // writes its profile out, one that a signal ends loses what it held. The
  // strays get their TERM once the group is gone; whatever is left when the
  // grace runs out gets the KILL.
  bool strays_told = strays.empty();
  auto kill_at = std::chrono::steady_clock::now() + kill_grace_;
  for (;;) {
    reap(false);
    bool group_gone = reaped_ && !group_alive();
    if (group_gone && !strays_told) {
      signal_stamped(strays, SIGTERM);
      strays_told = true;
    }
    if (group_gone && !strays_alive()) return exit_;
    if (std::chrono::steady_clock::now() >= kill_at) break;
    std::this_thread::sleep_for(kGroupPoll);
  }
  ::kill(-pid_, SIGKILL);
  signal_stamped(strays, SIGKILL);
  reap(true);
  return exit_;
}

namespace {

// The state, parent pid and start time in /proc/{pid}/stat; the command
// name in parentheses may itself hold blanks and parentheses, so fields are
// counted from the last ")".
bool read_stat(int pid, int& parent, unsigned long long& start, std::string* state_out = nullptr) {
  // A process that ends meanwhile fails the read (ESRCH), which a stream
  // would throw from: plain reads, whatever the size of 0 that /proc reports.
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state >> parent;
  std::string skip;
  for (int field = 5; field < 22 && fields; ++field) fields >> skip;  // fields 5..21
  fields >> start;  // field 22: starttime
  if (state_out) *state_out = state;
  return static_cast<bool>(fields);
}

}  // namespace

std::vector<ProcessStamp> process_descendants(int pid) {
  std::multimap<int, ProcessStamp> children;  // parent -> child
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int child = std::atoi(name.c_str());
    int parent = 0;
    unsigned long long start = 0;
    if (read_stat(child, parent, start)) children.emplace(parent, ProcessStamp{child, start});
  }
  std::vector<ProcessStamp> found;
  std::vector<int> pending{pid};
  while (!pending.empty()) {
    int parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (found.size() >= 4096) return found;  // a fork bomb is not ours to walk
      found.push_back(it->second);
      pending.push_back(it->second.pid);
    }
  }
  return found;
}

bool stamped_running(const ProcessStamp& process) {
  int parent = 0;
  unsigned long long start = 0;
  std::string state;
  return read_stat(process.pid, parent, start, &state) && start == process.start && state != "Z" && state != "X";
}

void signal_stamped(const std::vector<ProcessStamp>& processes, int signal) {
  for (const ProcessStamp& process : processes) {
    int parent = 0;
    unsigned long long start = 0;
    // A pid reused by another process since it was found is left alone.
    if (read_stat(process.pid, parent, start) && start == process.start) ::kill(process.pid, signal);
  }
}

}  // namespace talvi
