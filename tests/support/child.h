// A child process for integration tests: the real `talvi` (or any program)
// with its own environment, standard output and error read line by line.
// The destructor kills the child and its process group and reaps it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvi::test {

class Child {
 public:
  // Starts argv[0] with the current environment changed by `env`
  // (an empty value removes the variable).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until standard output holds `text`; answers all output so far.
  std::optional<std::string> wait_for_output(const std::string& text,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the child to end and answers its exit status (nullopt on time-out).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds timeout);

  int pid_ = -1;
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
