/*
 * Checks that the guard against a second agent can be taken once, looked at without being taken,
 * and released more than once.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace torvak {
namespace {

TEST(SingleInstance, OneHolderAtATime) {
  testing::TempDir runtime;
  // A fresh runtime folder keeps the test apart from an agent really running on this machine.
  testing::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path());
  EXPECT_EQ(IsAgentRunning(), false);
  ASSERT_TRUE(CheckSingleInstance()) << "looking did not take the guard";
  EXPECT_EQ(IsAgentRunning(), true);
  EXPECT_FALSE(CheckSingleInstance()) << "a second check while held is refused";
  ReleaseSingleInstance();
  ReleaseSingleInstance();  // harmless
  EXPECT_EQ(IsAgentRunning(), false);
  ASSERT_TRUE(CheckSingleInstance()) << "free again after release";
  ReleaseSingleInstance();
}

#ifndef _WIN32
// The runtime folder does not exist, so the guard has to work through its lock in /tmp.
TEST(SingleInstance, UnusableRuntimeFolderIsNotTakenForARunningAgent) {
  testing::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", "/nonexistent/runtime");
  ASSERT_TRUE(CheckSingleInstance());
  EXPECT_FALSE(CheckSingleInstance());
  EXPECT_EQ(IsAgentRunning(), true) << "the agent's lock in /tmp is seen too";
  ReleaseSingleInstance();
}
#endif

}  // namespace
}  // namespace torvak
