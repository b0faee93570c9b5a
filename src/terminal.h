// The terminal chat (`talvi cli`): one line at a time from standard input,
// "/" commands, every other line a user message that runs one agent turn in
// the current conversation. Events are printed as they arrive, approvals are
// asked on the terminal, Ctrl+C stops the running task (and ends the program
// at the prompt). Conversations are ordinary stored sessions, so the web page
// lists them too.
//
// Threads: the main thread runs the loop and every turn; a dedicated thread
// waits for SIGINT and touches only the stop flag, the running flag and the
// line reader's wake-up pipe.
#pragma once

#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/json.h"

namespace talvi {

// "\x1b[{code}m{text}\x1b[0m" when `colour`, the text unchanged otherwise.
// The terminal colours only when standard output is a terminal.
std::string paint(std::string_view code, std::string_view text, bool colour);

// What an answer typed at the approval prompt stands for: "y", "yes", "是",
// "好" allow once; "a", "all" allow for the rest of the conversation;
// anything else (the empty answer too) refuses, with the answer less its
// leading "n"/"N" characters as the reason. Never asks to persist.
ApprovalDecision approval_answer(std::string_view answer);

// Turns a run's events into terminal text. Keeps whether the last thing
// printed was a reasoning fragment, so that reasoning starts under its own
// "💭" mark and the answer that follows begins on a new line.
// Used by one thread at a time (the run's).
class EventPrinter {
 public:
  explicit EventPrinter(bool colour) : colour_(colour) {}

  // The text to print for one event ("" for the types the terminal skips).
  std::string render(std::string_view type, const Json& data);
  // Something other than an event was printed (a prompt, a heading).
  void interrupted() { in_reasoning_ = false; }

 private:
  bool colour_;
  bool in_reasoning_ = false;
};

// Runs the terminal chat until the user leaves (end of input, "/exit") and
// answers the exit status; Ctrl+C at the prompt ends the process itself with
// status 0. Must be called on the main thread before any other thread exists:
// it blocks SIGINT for the whole process so that only its own thread sees it.
int run_terminal();

}  // namespace talvi
