#include "app/agent_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace torvak {
namespace {

// What ends the program is told where someone will look: the log and standard error, each as
// one line, whatever the exception's text holds.
TEST(AgentLog, AFatalErrorGoesToTheLogAndToStandardErrorAsOneLine) {
  testing::RecordingLogSink sink;
  ::testing::internal::CaptureStderr();
  logFatalError("std::bad_alloc\nforged line");
  std::string printed = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(printed, "Agent končí pro nečekanou chybu: std::bad_alloc\\nforged line\n");
  std::vector<testing::LoggedEvent> events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].unit, "");
  EXPECT_EQ(events[0].text, "Agent končí pro nečekanou chybu: std::bad_alloc\nforged line");
}

}  // namespace
}  // namespace torvak
