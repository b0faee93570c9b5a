// Kills `talvi web` with SIGKILL at random moments while chats stream and the
// settings are saved in a loop, and checks after each kill that every file it
// writes is whole: each session file, the session index and config.json
// parse, and none is empty. Shared by the crash test and its benchmark.
#pragma once

#include <string>
#include <vector>

namespace talvi::test {

struct CrashLoopReport {
  int kills = 0;
  long files_checked = 0;
  long chats_started = 0;
  long settings_saved = 0;
  std::vector<std::string> faults;  // one line per corrupt, partial or empty file found
};

// Runs `kills` rounds in the current TALVI_HOME (which must be a scratch
// folder): start the binary, stream chats from the fake model and save
// settings from two client threads, kill it after 20 to 400 ms (drawn from
// `seed`), then check the files.
CrashLoopReport run_crash_loop(const std::string& binary, int kills, unsigned seed);

}  // namespace talvi::test
