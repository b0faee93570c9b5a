// Kills talvi web a thousand times while chats stream and the settings are
// saved, and counts the corrupt, partial or empty files left behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/crash_loop.h"
#include "support/temp_home.h"
#include "table_row.h"

int main(int argc, char** argv) {
  int kills = argc > 1 ? std::atoi(argv[1]) : 1000;
  talvi::test::TempHome home;
  auto report = talvi::test::run_crash_loop(TALVI_BINARY, kills, static_cast<unsigned>(::getpid()));
  std::printf("%d kills, %ld chats started, %ld settings saved, %ld files checked, %zu faults\n", report.kills,
              report.chats_started, report.settings_saved, report.files_checked, report.faults.size());
  for (size_t i = 0; i < report.faults.size() && i < 20; ++i) std::printf("  %s\n", report.faults[i].c_str());
  bool holds = report.faults.empty() && report.kills == kills;
  talvi::bench::table_row("corrupt or empty files after " + std::to_string(report.kills) + " kills",
                          std::to_string(report.faults.size()), "-", "-", "0", holds);
  return holds ? 0 : 1;
}
