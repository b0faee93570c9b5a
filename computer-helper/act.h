// The action commands: click, type, key and scroll. Each checks that it
// still acts on the window the model observed, never types into a
// password field, and acts in the background wherever AT-SPI allows it.
#pragma once

#include "args.h"

namespace talvi_computer {

[[noreturn]] void command_click(const Args& args);
[[noreturn]] void command_type(const Args& args);
[[noreturn]] void command_key(const Args& args);
[[noreturn]] void command_scroll(const Args& args);

}  // namespace talvi_computer
