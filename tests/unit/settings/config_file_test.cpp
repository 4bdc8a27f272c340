/*
 * Runs loading and saving of the settings against real files in temporary folders. The environment
 * decides where the settings live, APPDATA first and HOME after it, and since the path is worked
 * out anew on a call, a test can move the settings halfway by changing a variable. Tests plant raw
 * text, call LoadConfig or SaveConfig, then read the file or list the folder to see what is really
 * on disk. Keys have two forms, plain in a loaded record and possibly protected in the file, so
 * what is stored is checked by decoding the file without LoadConfig.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "settings/config.h"
#include "settings/config_json.h"
#include "settings/file_store.h"
#include "settings/key_protection.h"
#include "test_support.h"

namespace torvak {
namespace {

using testing::listFolder;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedSettingsHome;
using testing::TempDir;
using testing::writeFile;

// What the file holds once loaded, keys as stored.
Config storedRecord(const std::string& path) {
  std::optional<std::string> content = readFile(path);
  EXPECT_TRUE(content.has_value()) << path;
  // A missing file becomes an empty text, which decodeConfig refuses, so the caller gets a default
  // record and the failures are already noted.
  Result<Config> config = decodeConfig(content.value_or(""));
  EXPECT_TRUE(config.ok());
  return config.ok() ? config.value() : Config{};
}

TEST(ConfigFile, MissingFileGivesTheDefaultAndCreatesOnlyTheFolder) {
  ScopedSettingsHome home;
  Result<Config> config = LoadConfig();
  ASSERT_TRUE(config.ok()) << config.error().text;
  EXPECT_EQ(config.value().ServerURL, DefaultServerURL);
  EXPECT_EQ(DefaultServerURL, "wss://app.torvak.cz/api/agent/ws");
  EXPECT_TRUE(config.value().Units.empty());
  EXPECT_FALSE(config.value().AutoStart);
  EXPECT_TRUE(config.value().ShowNotify);
  EXPECT_EQ(listFolder(home.dir().path()), std::vector<std::string>{"TORVAK"});
  EXPECT_TRUE(listFolder(home.settingsFolder()).empty());
}

TEST(ConfigFile, FolderComesFromAppDataElseHome) {
  TempDir home;
  // An empty APPDATA must count as not set, so that HOME is used.
  ScopedEnv noAppData("APPDATA", "");
  ScopedEnv homeVar("HOME", home.path());
  Result<std::string> path = getConfigPath();
  ASSERT_TRUE(path.ok()) << path.error().text;
  EXPECT_EQ(path.value(), joinPath(joinPath(joinPath(home.path(), ".config"), "TORVAK"),
                                   "agent-config.json"));
  // Asking for the path has already created the folder; nothing has been loaded or saved yet.
  EXPECT_EQ(listFolder(home.file(".config")), std::vector<std::string>{"TORVAK"});

  // With neither variable to go by, loading must fail instead of handing out the default record,
  // which could never be saved.
  ScopedEnv noHome("HOME", std::nullopt);
  Result<Config> config = LoadConfig();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text, "cannot determine config directory");
}

TEST(ConfigFile, SavedRecordLoadsBackWithPlainKeys) {
  ScopedSettingsHome home;
  Config config;
  config.AddUnit("tv_1234567890");
  config.AddUnit("tv_0987654321");
  config.Units[0].Name = "Firma s.r.o.";
  config.Units[0].UnitID = 7;
  config.Units[1].Enabled = false;
  config.AutoStart = true;
  ASSERT_TRUE(SaveConfig(config).ok());
  EXPECT_EQ(config.ServerURL, DefaultServerURL) << "an empty address is set before saving";

  Result<Config> loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  // Comparing the encoded texts covers each written member at once. They agree only because
  // SaveConfig filled the address into config itself and left its keys plain, as the loaded ones
  // are.
  EXPECT_EQ(encodeConfig(loaded.value()), encodeConfig(config));
  EXPECT_EQ(listFolder(home.settingsFolder()), std::vector<std::string>{"agent-config.json"})
      << "no temporary file is left behind";
}

TEST(ConfigFile, KeysAreStoredProtectedWhereTheSystemCan) {
  ScopedSettingsHome home;
  writeFile(home.settingsPath(), R"({"units":[{"apiKey":"tv_1234567890","enabled":true}]})");
  Result<Config> loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ(loaded.value().Units[0].APIKey, "tv_1234567890") << "a plain stored key loads";
  ASSERT_TRUE(SaveConfig(loaded.value()).ok());

  std::string stored = storedRecord(home.settingsPath()).Units[0].APIKey;
  if (keyProtectionAvailable()) {
    EXPECT_TRUE(stored.starts_with(kProtectedKeyMarker)) << stored;
    // Searches the whole file, not just the key's member, so a plain copy left anywhere in it is
    // caught.
    EXPECT_EQ(readFile(home.settingsPath())->find("tv_1234567890"), std::string::npos);
  } else {
    EXPECT_EQ(stored, "tv_1234567890");
  }
  Result<Config> again = LoadConfig();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().Units[0].APIKey, "tv_1234567890");
}

TEST(ConfigFile, KeyThatCannotBeUnprotectedIsKeptButNeverUsable) {
  ScopedSettingsHome home;
  // Has the right marker and valid base64, so decoding works and it is the unprotecting that
  // fails.
  std::string foreign = std::string(kProtectedKeyMarker) + base64Encode("another user's blob");
  writeFile(home.settingsPath(), R"({"units":[{"apiKey":")" + foreign +
                                     R"(","name":"Cizí","unitId":5,"enabled":true}]})");
  Result<Config> loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  UnitConfig& unit = loaded.value().Units[0];
  EXPECT_FALSE(unit.HasUsableKey());
  EXPECT_EQ(unit.APIKey, "");
  EXPECT_EQ(unit.LockedAPIKey, foreign);

  // Saving after a change rewrites the whole file, which is when a key that could not be read
  // might get lost.
  ASSERT_TRUE(loaded.value().AddUnit("tv_1234567890"));
  ASSERT_TRUE(SaveConfig(loaded.value()).ok());
  Config stored = storedRecord(home.settingsPath());
  ASSERT_EQ(stored.Units.size(), 2u);
  // In memory APIKey is empty for this unit, so the saved text can only have come from
  // LockedAPIKey.
  EXPECT_EQ(stored.Units[0].APIKey, foreign) << "carried through unchanged";
  EXPECT_EQ(stored.Units[0].Name, "Cizí");
  EXPECT_EQ(stored.Units[0].UnitID, 5);
  EXPECT_TRUE(stored.Units[0].Enabled);
}

TEST(ConfigFile, EmptyAddressLoadsAsTheDefaultAndIsSavedSo) {
  ScopedSettingsHome home;
  writeFile(home.settingsPath(), R"({"serverUrl":"","units":[],"showNotify":true})");
  Result<Config> loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().ServerURL, DefaultServerURL);
  ASSERT_TRUE(SaveConfig(loaded.value()).ok());
  EXPECT_EQ(storedRecord(home.settingsPath()).ServerURL, DefaultServerURL);
  EXPECT_TRUE(storedRecord(home.settingsPath()).ShowNotify);
}

TEST(ConfigFile, UnloadableFileIsSetAsideBeforeAnythingCanOverwriteIt) {
  // An empty file and one cut short inside a string. Each pass has a home of its own, so the
  // counts of files below start from nothing.
  for (std::string broken : {std::string(), std::string("{\"units\":[{\"apiKey\":\"tv_12")}) {
    ScopedSettingsHome home;
    writeFile(home.settingsPath(), broken);
    Result<Config> loaded = LoadConfig();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind, ErrorKind::Parse);

    std::vector<std::string> names = listFolder(home.settingsFolder());
    ASSERT_EQ(names.size(), 1u);
    const std::string& aside = names[0];
    EXPECT_TRUE(aside.starts_with("agent-config.json.bad-")) << aside;
    // The prefix has 22 characters and the time stamp 16, which makes 38; checking the length and
    // the final Z leaves the time itself open.
    EXPECT_EQ(aside.size(), std::string("agent-config.json.bad-20261217T081500Z").size()) << aside;
    EXPECT_EQ(aside.back(), 'Z');
    EXPECT_EQ(readFile(home.dir().file("TORVAK/" + aside)), broken);

    // A second broken file in the same second does not replace the first one set aside.
    writeFile(home.settingsPath(), "x");
    ASSERT_FALSE(LoadConfig().ok());
    // Two names are expected whether or not the clock moved on between the two loads.
    EXPECT_EQ(listFolder(home.settingsFolder()).size(), 2u);
  }
}

TEST(ConfigFile, FailedSaveReportsThePlatformErrorAndKeepsTheOldFile) {
  ScopedSettingsHome home;
  Config config;
  config.AddUnit("tv_1234567890");
  ASSERT_TRUE(SaveConfig(config).ok());
  std::string before = readFile(home.settingsPath()).value();

  // The settings file's name taken by a folder: the rename over it must fail.
  TempDir other;
  // From here on the settings path lies in the other folder, while the file saved above stays in
  // the first one for the comparison at the end.
  ScopedEnv appData("APPDATA", other.path());
  // Writing a file below that name makes the name a folder, and one that is not empty.
  testing::writeFile(other.file("TORVAK/agent-config.json/keep"), "x");
  config.AddUnit("tv_0987654321");
  Status saved = SaveConfig(config);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().text.find("agent-config.json"), std::string::npos) << saved.error().text;
  EXPECT_EQ(listFolder(other.file("TORVAK")), std::vector<std::string>{"agent-config.json"})
      << "no temporary file is left behind";
  EXPECT_EQ(readFile(home.settingsPath()), before);
}

}  // namespace
}  // namespace torvak
