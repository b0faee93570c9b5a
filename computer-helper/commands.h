// The helper's commands. Each ends the process with its one answer.
#pragma once

#include "args.h"

namespace talvi_computer {

[[noreturn]] void run_command(const Args& args);

}  // namespace talvi_computer
