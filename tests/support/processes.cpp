#include "support/processes.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace talvi::test {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool process_running(int pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

std::vector<std::string> argv_of(int pid) {
  std::string line = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  std::istringstream parts(line);
  for (std::string part; std::getline(parts, part, '\0');) argv.push_back(part);
  return argv;
}

std::set<int> processes_with(const std::string& marker) {
  std::set<int> pids;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::string line = read_all(it->path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(marker) != std::string::npos && process_running(pid)) pids.insert(pid);
  }
  return pids;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace talvi::test
