// A child process that leads its own process group, so that it can be ended
// together with everything it started: the shell commands the agent runs and
// the MCP servers.
//
// Standard input is /dev/null, or a pipe whose write end the owner takes;
// standard output and standard error are two pipes whose read ends the owner
// takes (for reader threads). Every descriptor is close-on-exec on our side,
// so no other child inherits them (a server would otherwise never see its
// input end).
//
// Used by one thread at a time (the owner's). Only the read ends it hands out
// may be used on other threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace talvi {

struct ChildOptions {
  // argv[0] is the program's path: no PATH lookup, so the environment the
  // child gets cannot change which program runs.
  std::vector<std::string> argv;
  std::filesystem::path directory;  // where it starts; empty: our own directory
  // Our environment with `unset` removed and then `set` applied (replacing
  // variables of the same name).
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> set;
  // Standard input is a pipe (take_stdin) instead of /dev/null.
  bool stdin_pipe = false;
  // Time between TERM and KILL when the group is ended.
  std::chrono::milliseconds kill_grace{500};
  // Ending the group also ends descendants that left it (setsid daemons),
  // found through the parent links of /proc when the group is ended.
  bool end_descendants = false;
};

// How the group's leader ended.
struct ChildExit {
  bool signaled = false;
  int code = 0;    // exit code when not signaled
  int signal = 0;  // signal number when signaled
};

// The processes descended from `pid` (children, their children, …) with the
// start time of each, read from /proc; empty where there is no /proc.
struct ProcessStamp {
  int pid = 0;
  unsigned long long start = 0;  // clock ticks after boot
};
class ChildProcess {
 public:
  // Starts the child. The error is the system's own text ("No such file or
  // directory"); the caller says what could not be started.
  static Result<ChildProcess> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends whatever is left of the group (end_group) and reaps the leader.
  ~ChildProcess();

  // The leader's pid, which is also the process group id.
  int pid() const { return pid_; }

  // The write end of standard input (with stdin_pipe), handed over once.
  Fd take_stdin() { return std::move(stdin_); }
  // The read ends of standard output and standard error, handed over once.
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // The leader's exit once it has ended (it is reaped then); never blocks.
  std::optional<ChildExit> poll_exit();

  // With end_descendants: remembers the descendants that have left the group
  // now, while their parent links still lead here (a server told to end, by
  // closing its input, may be gone before end_group looks).
  void note_descendants();

  // Ends the whole group: TERM to every member, KILL after the grace time to
  // whatever is still there, and the leader reaped. Descendants that left the
  // group get their TERM only once the group is gone (its members may end
  // them more gently), and their KILL with the group's. Returns at once when the
  // leader is reaped and no member is left, and at once on every later call.
  // Blocks up to the grace time plus the leader's reaping; answers how the
  // leader ended.
  ChildExit end_group();

 private:
  ChildProcess() = default;
  bool reap(bool block);
  bool group_alive() const;
  void release();

  int pid_ = -1;
  std::chrono::milliseconds kill_grace_{500};
  bool end_descendants_ = false;
  bool ended_strays_ = false;  // the strays have been signalled
  std::vector<ProcessStamp> strays_;
  bool reaped_ = false;
  bool ended_ = false;  // end_group has run
  ChildExit exit_;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
};

std::vector<ProcessStamp> process_descendants(int pid);
// Sends `signal` to each process still the one stamped (same start time).
void signal_stamped(const std::vector<ProcessStamp>& processes, int signal);
// Whether `process` still runs: the same start time, and not ended (a zombie
// whose new parent has not reaped it yet has ended; some containers' first
// process reaps late).
bool stamped_running(const ProcessStamp& process);

}  // namespace talvi
