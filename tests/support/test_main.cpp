#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // Like the program itself: a write to a closed pipe or socket is an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
