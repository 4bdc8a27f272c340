// The unit tests' main, with a watchdog: a hung test fails the run instead of stalling CI.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::fputs("unit tests: watchdog: still running after 5 minutes, aborting\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
  }).detach();
  return RUN_ALL_TESTS();
}
