// A child process for integration tests: the real `talvi` (or any program)
// with its own environment, standard output and error read line by line.
// The destructor kills the child and its process group and reaps it.
//
// A child that starts a copy of itself which outlives it (a restart) hands
// that copy its standard output and error: pipes then never reach their end
// while the copy lives. wait_exit() therefore waits for their end only until
// its time-out, and a child may instead write both into a file (`log`),
// which nobody has to drain.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvi::test {

class Child {
 public:
  // Starts argv[0] with the current environment changed by `env`
  // (an empty value removes the variable). With `log`, standard output and
  // error both go to that file (created or appended to), and out() holds
  // what it has read of the file so far; err() stays empty.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::optional<std::filesystem::path>& log = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until standard output holds `text`; answers all output so far.
  std::optional<std::string> wait_for_output(const std::string& text,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the child to end and answers its exit status (nullopt on time-out).
  // Then reads the pipes to their end, which processes the child left behind
  // may hold off: until the same time-out at most (what they hold is read
  // in any case).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds timeout);
  // Reads what the output holds after the child's end (see wait_exit).
  void drain_after_exit(std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  bool to_file_ = false;  // out_fd_ reads the log file
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// Runs a program to its end: exit status, standard output and error.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

}  // namespace talvi::test
