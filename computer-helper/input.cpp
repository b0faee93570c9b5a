#include "input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "output.h"

namespace talvi_computer {

using namespace std::chrono_literals;

namespace {

void pause(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

// A keycode without keysyms, borrowed for characters the keyboard map
// lacks; its empty mapping is restored when the answer is written.
std::optional<KeyCode> spare_keycode(Display* display) {
  static std::optional<KeyCode> spare = [&]() -> std::optional<KeyCode> {
    int low = 0, high = 0;
    XDisplayKeycodes(display, &low, &high);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per_code);
    if (!map) return std::nullopt;
    std::optional<KeyCode> found;
    for (int code = high; code >= low && !found; --code) {
      bool empty = true;
      for (int i = 0; i < per_code; ++i)
        if (map[(code - low) * per_code + i] != NoSymbol) empty = false;
      if (empty) found = static_cast<KeyCode>(code);
    }
    XFree(map);
    if (found) {
      KeyCode code = *found;
      at_answer([display, code] {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(display, code, 1, &none, 1);
        XSync(display, False);
      });
    }
    return found;
  }();
  return spare;
}

// Maps `keysym` onto the spare keycode (both levels) and waits for clients
// to take the new map.
std::optional<KeyCode> borrow_keycode(Display* display, KeySym keysym) {
  std::optional<KeyCode> code = spare_keycode(display);
  if (!code) return std::nullopt;
  KeySym pair[2] = {keysym, keysym};
  XChangeKeyboardMapping(display, *code, 2, pair, 1);
  XSync(display, False);
  pause(20ms);
  return code;
}

void tap(Display* display, KeyCode code) {
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XFlush(display);
  pause(20ms);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
  pause(20ms);
}

// The keycode that gives `keysym` on the first level, else a borrowed one.
std::optional<KeyCode> keycode_for(Display* display, KeySym keysym) {
  KeyCode code = XKeysymToKeycode(display, keysym);
  if (code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) == keysym) return code;
  return borrow_keycode(display, keysym);
}

// Moves the pointer to (x, y) and puts it back where it was when the
// answer is written.
void move_pointer_for_the_run(Display* display, int x, int y) {
  Window root = DefaultRootWindow(display), child = None;
  int old_x = 0, old_y = 0, window_x = 0, window_y = 0;
  unsigned int mask = 0;
  if (XQueryPointer(display, root, &root, &child, &old_x, &old_y, &window_x, &window_y, &mask))
    at_answer([display, old_x, old_y] {
      XTestFakeMotionEvent(display, -1, old_x, old_y, CurrentTime);
      XSync(display, False);
    });
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  pause(30ms);
}

}  // namespace

bool xtest_available(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event, &error, &major, &minor);
}

void pointer_click(Display* display, int x, int y, int button, int count, const std::function<void()>& between) {
  move_pointer_for_the_run(display, x, y);
  for (int i = 0; i < count; ++i) {
    between();
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
    XFlush(display);
    pause(20ms);
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
    XSync(display, False);
    pause(50ms);
  }
}

void pointer_wheel(Display* display, int x, int y, bool down, int steps, const std::function<void()>& between) {
  move_pointer_for_the_run(display, x, y);
  unsigned button = down ? 5 : 4;
  for (int i = 0; i < steps; ++i) {
    between();
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XSync(display, False);
    pause(20ms);
  }
}

void press_combo(Display* display, const KeyCombo& combo) {
  KeySym keysym = XStringToKeysym(combo.keysym.c_str());
  std::vector<KeyCode> held;
  if (combo.modifiers & kControl) held.push_back(XKeysymToKeycode(display, XK_Control_L));
  if (combo.modifiers & kShift) held.push_back(XKeysymToKeycode(display, XK_Shift_L));
  if (combo.modifiers & kAlt) held.push_back(XKeysymToKeycode(display, XK_Alt_L));
  std::optional<KeyCode> code = keysym == NoSymbol ? std::nullopt : keycode_for(display, keysym);
  if (!code) fail("系统无法创建目标 App 的键盘事件");
  for (KeyCode modifier : held) XTestFakeKeyEvent(display, modifier, True, CurrentTime);
  XFlush(display);
  XTestFakeKeyEvent(display, *code, True, CurrentTime);
  XFlush(display);
  pause(20ms);
  XTestFakeKeyEvent(display, *code, False, CurrentTime);
  for (auto modifier = held.rbegin(); modifier != held.rend(); ++modifier)
    XTestFakeKeyEvent(display, *modifier, False, CurrentTime);
  XSync(display, False);
  pause(40ms);
}

void type_scalar(Display* display, char32_t scalar) {
  // Latin-1 keysyms equal their code points; others are 0x01000000 + U.
  KeySym keysym = (scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)
                      ? static_cast<KeySym>(scalar)
                      : static_cast<KeySym>(0x01000000u | scalar);
  std::optional<KeyCode> code = borrow_keycode(display, keysym);
  if (!code) fail("系统无法创建目标 App 的文本事件");
  tap(display, *code);
}

}  // namespace talvi_computer
