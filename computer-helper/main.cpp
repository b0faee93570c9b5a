// talvi-computer: looks at other applications' windows for the agent.
// One command per run; exactly one JSON object on standard output.
#include <clocale>
#include <csignal>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "output.h"

int main(int argc, char** argv) {
  using namespace talvi_computer;
  std::setlocale(LC_ALL, "");
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Args args = parse_args(arguments);
  if (args.command.empty()) fail("用法：talvi-computer <命令> [参数]");
  run_command(args);
}
