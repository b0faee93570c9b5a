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
//
// A model that calls tools in its text writes "<tool_call>{…}</tool_call>"
// into the answer, and the run replaces the step's text ("text_replace") once
// it has read the calls. The answer text is therefore held back from the
// first "<tool_call>" of a step (and a piece at the end of a fragment that
// could begin one) until the step ends: "text_replace" prints what is left
// of the text beyond what is already on screen; any other event, and
// finish(), print the held text unchanged. Without a call the printed bytes
// are those the model sent.
// Used by one thread at a time (the run's).
class EventPrinter {
 public:
  explicit EventPrinter(bool colour) : colour_(colour) {}

  // The text to print for one event ("" for the types the terminal skips).
  std::string render(std::string_view type, const Json& data);
  // The end of a run: the text still held back, as it came.
  std::string finish() { return end_step(); }
  // Something other than an event was printed (a prompt, a heading).
  void interrupted() { in_reasoning_ = false; }

 private:
  std::string answer_text(std::string_view text);
  std::string end_step();

  bool colour_;
  bool in_reasoning_ = false;
  std::string printed_;        // the answer text of this step already printed
  std::string held_;           // the answer text of this step held back
  bool holding_call_ = false;  // held_ begins with "<tool_call>"
};

// Runs the terminal chat until the user leaves (end of input, "/exit") and
// answers the exit status; Ctrl+C at the prompt ends the process itself with
// status 0. Must be called on the main thread before any other thread exists:
// it blocks SIGINT for the whole process so that only its own thread sees it.
int run_terminal();

}  // namespace talvi
