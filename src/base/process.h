// Child processes started from an argument vector (never a shell string).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace talvi {

struct ProcessOutput {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string out;
};

enum class ErrorOutput { kInherit, kDiscard };

// Runs `argv` (looked up on PATH), feeds it `input` on standard input and
// collects standard output. Blocks until it ends.
Result<ProcessOutput> run_capture(const std::vector<std::string>& argv, const std::string& input = {},
                                  ErrorOutput error_output = ErrorOutput::kInherit);

// The full path of `program` on PATH, if it is there and executable.
std::optional<std::string> find_program(const std::string& program);

// Starts `argv` with no standard input and returns its pid without waiting.
Result<int> spawn_process(const std::vector<std::string>& argv);

// Waits for a child started by spawn_process; answers its exit status.
int wait_process(int pid);

}  // namespace talvi
