// A home for the fake command-line agents (the `fake-agent` program, source
// support/fake_agent.cpp): a private temporary folder with one wrapper script
// per agent, the scenario the next invocations play and the records they
// leave. Point a CLI profile's "command" at program("claude") and talvi
// starts the fake the way it starts the real agent.
//
//   DIR/bin/claude, codex, gemini, agy   #!/bin/sh
//                                        exec '<fake-agent>' --as claude --home 'DIR' "$@"
//   DIR/scenario.json                    written by set_scenario
//   DIR/records/<k>.json                 one per invocation, k from 0
//
// Scenario: {"runs": [RUN, ...], "version": "...", "models": [...],
// "codex_models": {...}}. Invocation of kind "run" number r (0-based,
// counting earlier records of kind "run") plays runs[min(r, n-1)]; no
// scenario or no runs: an echo run. "version" answers "--version" (default
// "<agent>-fake 1.0.0"); "models" are agy's model lines (default two);
// "codex_models" the JSON that `codex debug models` prints after two log
// lines (default four models, one with "visibility": "hide" and one without
// "visibility").
//
// RUN, every field optional:
//   "lines": [text, ...]   printed verbatim, one per line, each flushed
//   "fixture": path        a file whose lines are printed the same way
//                          (before "lines"); relative to DIR
//   "delay_ms": N          pause between printed lines (default 0)
//   "echo": bool           default true when neither "lines" nor "fixture"
//                          is given: after the lines, the agent's own session
//                          line (id "session", default "fake-session-1"), the
//                          prompt as one answer text item and its success
//                          marker
//   "session": id          the session id of the echo
//   "stderr": text         written to standard error as it is
//   "exit": N              exit code (default 0)
//   "models": [name, ...]  a "-m"/"--model" not listed fails the run: the
//                          agent's failure line with "unknown model: <name>",
//                          the same text on stderr, exit 1
//   "sessions": [id, ...]  a resume id not listed fails the same way with
//                          "session not found: <id>"
//   "deny_bash": [cmd,...] claude's echo: each command that no
//                          "Bash(<cmd>)" (or "Bash", or "Bash(<prefix>:*)")
//                          rule after --allowedTools allows, and permission
//                          is not full, becomes a permission_denials entry
//                          {"tool_name":"Bash","tool_input":{"command":cmd}}
//                          of the result; allowed ones run: a tool_use line
//                          (id "toolu_fake_<n>") and a tool_result line with
//                          "ran: <cmd>"
//   "hang_ms": N           stays (stdout open) this long after printing
//   "ignore_term": bool    SIGTERM is recorded but does not end the agent
//   "orphan_ms": N         a child in the agent's process group keeps stdout
//                          open this long while the agent exits at once
//
// Record (DIR/records/<k>.json, written with temp file + rename after the
// input was read and before anything is printed; rewritten for each signal):
//   {"agent", "argv": [the agent's words], "stdin": text read (claude, codex
//    and gemini read to EOF; agy reads nothing), "prompt": stdin, or agy's
//    "-p=" value, "cwd", "pid", "home": $HOME, "signals": ["TERM", "INT",
//    "HUP" as they came], "kind": "run" | "version" | "models" | "rejected",
//    "run": the runs index played (null for the other kinds)}
//
// Words that do not match the agent's command line are "rejected": stderr
// "fake-agent: unexpected words: …" and exit 64.
//
// Not thread-safe; one test thread owns it. The fake processes it starts
// only write under DIR.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace talvi::test {

class FakeAgentHome {
 public:
  // Creates the folder (mode 0700) and the four wrappers (mode 0755).
  FakeAgentHome();
  // Removes the folder and everything in it.
  ~FakeAgentHome();
  FakeAgentHome(const FakeAgentHome&) = delete;
  FakeAgentHome& operator=(const FakeAgentHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // The absolute path of DIR/bin/<agent>.
  std::string program(const std::string& agent) const;
  // Writes a wrapper for `agent` at DIR/<path_inside_home> (folders created
  // as needed; any bytes but "/" and NUL in the names) and answers its
  // absolute path.
  std::string make_program(const std::string& agent, const std::string& path_inside_home) const;

  // Replaces DIR/scenario.json.
  void set_scenario(const Json& scenario) const;

  // The records written so far, in invocation order.
  std::vector<Json> records() const;
  // Waits until record `index` exists and `until` (when given) holds for it;
  // answers it, or null when the time ran out.
  Json wait_record(size_t index, const std::function<bool(const Json&)>& until = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path dir_;
};

// The fixture streams, one per agent: tests/fixtures/cli/<agent>.jsonl.
std::filesystem::path cli_fixture(const std::string& agent);

}  // namespace talvi::test
