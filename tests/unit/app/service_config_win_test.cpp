#include "app/service_config_win.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

// The SCM splits an unquoted path at its first space: "C:\Program Files\TORVAK\..." would start
// C:\Program.exe, as LocalSystem.
TEST(ServiceConfigWinTest, TheCommandLineQuotesTheProgramAndAsksForTheService) {
  EXPECT_EQ(serviceCommandLine(L"C:\\Program Files\\TORVAK Agent\\torvak-agent.exe"),
            L"\"C:\\Program Files\\TORVAK Agent\\torvak-agent.exe\" --service");
  EXPECT_EQ(serviceCommandLine(L"D:\\agent\\torvak-agent.exe"),
            L"\"D:\\agent\\torvak-agent.exe\" --service");
}

// Wine accepts failure actions without keeping them: this is where they are seen.
TEST(ServiceConfigWinTest, RecoveryRestartsAfterFiveThirtyAndSixtySecondsAndForgetsAfterADay) {
  std::unique_ptr<ServiceRecovery> recovery = serviceRecovery();
  const SERVICE_FAILURE_ACTIONSW& record = recovery->record;
  EXPECT_EQ(record.dwResetPeriod, 86400u);
  EXPECT_EQ(record.lpRebootMsg, nullptr);
  EXPECT_EQ(record.lpCommand, nullptr);
  ASSERT_EQ(record.cActions, 3u);
  ASSERT_EQ(record.lpsaActions, recovery->actions.data());
  const DWORD delays[] = {5000, 30000, 60000};
  for (DWORD i = 0; i < record.cActions; ++i) {
    EXPECT_EQ(record.lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(record.lpsaActions[i].Delay, delays[i]) << i;
  }
  EXPECT_TRUE(recovery->onErrorExit.fFailureActionsOnNonCrashFailures)
      << "a stop with the service's own error code is restarted too";
}

}  // namespace
}  // namespace torvak
