// Child processes started from an argument vector (never a shell string).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace talvi {

struct ProcessOutput {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string out;
};

// Runs `argv` (looked up on PATH), feeds it `input` on standard input and
// collects standard output; standard error is inherited. Blocks until it ends.
Result<ProcessOutput> run_capture(const std::vector<std::string>& argv, const std::string& input = {});

// Starts `argv` with no standard input and returns its pid without waiting.
Result<int> spawn_process(const std::vector<std::string>& argv);

// Waits for a child started by spawn_process; answers its exit status.
int wait_process(int pid);

}  // namespace talvi
