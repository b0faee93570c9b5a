// The files talvi writes survive it being killed at any moment: a few rounds
// here, a thousand in bench/crash_safety.cpp.
#include <gtest/gtest.h>

#include "support/crash_loop.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

TEST(CrashSafety, KilledAtRandomMomentsLeavesEveryFileWhole) {
  test::TempHome home;
  auto report = test::run_crash_loop(TALVI_BINARY, 10, 20261213);
  EXPECT_EQ(report.kills, 10);
  EXPECT_TRUE(report.faults.empty()) << report.faults.front();
  EXPECT_GT(report.files_checked, 10);
  EXPECT_GT(report.chats_started, 0);
  EXPECT_GT(report.settings_saved, 0);
}

}  // namespace
}  // namespace talvi
