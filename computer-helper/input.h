// Synthesised input through XTest, used only while the target window holds
// the input focus: X11 delivers keyboard input to the focused window alone
// and pointer input to the window under the pointer. Never XSendEvent.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <string>

#include "keys.h"
#include "model.h"

namespace talvi_computer {

bool xtest_available(Display* display);

// Moves the pointer to `point` and clicks `count` times with `button`
// (1 left, 3 right); `between` runs before each click and may end the run.
// The pointer is put back afterwards, on every path.
void pointer_click(Display* display, int x, int y, int button, int count, const std::function<void()>& between);

// Wheel steps at the point: 4 up, 5 down, one step each; `between` runs
// before each.
void pointer_wheel(Display* display, int x, int y, bool down, int steps, const std::function<void()>& between);

// Presses a combination with its modifiers.
void press_combo(Display* display, const KeyCombo& combo);

// Types one Unicode scalar through a spare keycode mapped to its keysym
// (restored when the answer is written).
void type_scalar(Display* display, char32_t scalar);

}  // namespace talvi_computer
