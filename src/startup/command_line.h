// Process entry: command line, data home, first-run configuration, instance
// probe, listener and hand-over to the chosen front end.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace talvi {

struct LaunchOptions {
  std::string mode = "web";
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
  bool open_ui = true;
  bool use_browser = false;
  bool tray = true;

  bool operator==(const LaunchOptions&) const = default;
};

// An early end decided by the command line: what to print and the status.
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;

  bool operator==(const EarlyExit&) const = default;
};

extern const char* const kHelpText;

// Reads the arguments after the program name, left to right.
std::variant<LaunchOptions, EarlyExit> parse_args(const std::vector<std::string>& args);

// The whole start-up; returns the exit status for the early ends.
int run_main(int argc, char** argv);

}  // namespace talvi
