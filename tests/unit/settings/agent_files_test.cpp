#include "settings/agent_files.h"

#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings/file_store.h"
#include "settings/local_state.h"
#include "test_support.h"

namespace torvak {
namespace {

#ifdef _WIN32
constexpr char kStateVariable[] = "LOCALAPPDATA";
#else
constexpr char kStateVariable[] = "XDG_STATE_HOME";
#endif

// The agent in a user's session keeps its files where it always has, also after the machine
// place was chosen and given back (a test, or a service's entry that went no further).
TEST(AgentFilesTest, TheUserPlaceKeepsTheSettingsJournalsAndLogInTheUsersFolders) {
  testing::ScopedSettingsHome home;
  testing::TempDir state;
  testing::ScopedEnv stateHome(kStateVariable, state.path());
  const std::string stateFolder = joinPath(state.path(), "TORVAK");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(filePlace(), FilePlace::User);
    EXPECT_EQ(configFilePath().value(), home.settingsPath());
    EXPECT_EQ(getConfigDir().value(), home.settingsFolder());
    EXPECT_EQ(localStateDirPath().value(), stateFolder);
    EXPECT_EQ(getLogDir().value(), joinPath(stateFolder, "logs"));
    setFilePlace(FilePlace::Machine);
    setFilePlace(FilePlace::User);
  }
}

}  // namespace
}  // namespace torvak
