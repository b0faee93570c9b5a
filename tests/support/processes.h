// Looking at processes through /proc, for tests that check which processes
// a program started, kept or ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace talvi::test {

// A whole file ("" when it cannot be read); /proc files included.
std::string read_all(const std::filesystem::path& path);

// Whether process `pid` exists and has not ended (a zombie has ended).
bool process_running(int pid);

// The words of process `pid`'s command line.
std::vector<std::string> argv_of(int pid);

// The running processes (zombies and this one left out) whose command line,
// its words joined with blanks, holds `marker`.
std::set<int> processes_with(const std::string& marker);

// Polls `condition` every 50 ms until it holds (true) or `limit` has passed.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace talvi::test
