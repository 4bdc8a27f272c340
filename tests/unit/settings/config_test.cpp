#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/mutex.h"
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

// Short: the unreadable files here stay so, and waiting for them shows nothing more.
constexpr Clock::duration kPatience = std::chrono::milliseconds(150);

// What the file holds once loaded, keys as stored.
Config storedRecord(const std::string& path) {
  std::optional<std::string> content = readFile(path);
  EXPECT_TRUE(content.has_value()) << path;
  Result<Config> config = decodeConfig(content.value_or(""));
  EXPECT_TRUE(config.ok());
  return config.ok() ? config.value() : Config{};
}

TEST(ConfigFile, MissingFileGivesTheDefaultAndCreatesOnlyTheFolder) {
  ScopedSettingsHome home;
  LoadedConfig loaded = LoadConfig(kPatience);
  ASSERT_TRUE(loaded.ok()) << loaded.error.text;
  EXPECT_EQ(loaded.config.ServerURL, DefaultServerURL);
  EXPECT_EQ(DefaultServerURL, "wss://app.torvak.cz/api/agent/ws");
  EXPECT_TRUE(loaded.config.Units.empty());
  EXPECT_FALSE(loaded.config.AutoStart);
  EXPECT_TRUE(loaded.config.ShowNotify);
  EXPECT_EQ(listFolder(home.dir().path()), std::vector<std::string>{"TORVAK"});
  EXPECT_TRUE(listFolder(home.settingsFolder()).empty());
}

TEST(ConfigFile, FolderComesFromAppDataElseHome) {
  TempDir home;
  ScopedEnv noAppData("APPDATA", "");
  ScopedEnv homeVar("HOME", home.path());
  Result<std::string> path = getConfigPath();
  ASSERT_TRUE(path.ok()) << path.error().text;
  EXPECT_EQ(path.value(),
            joinPath(joinPath(joinPath(home.path(), ".config"), "TORVAK"), "agent-config.json"));
  EXPECT_EQ(listFolder(home.file(".config")), std::vector<std::string>{"TORVAK"});

  ScopedEnv noHome("HOME", std::nullopt);
  LoadedConfig loaded = LoadConfig(kPatience);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.failure, LoadFailure::NoFolder);
  EXPECT_EQ(loaded.error.text, "cannot determine config directory");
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

  LoadedConfig loaded = LoadConfig(kPatience);
  ASSERT_TRUE(loaded.ok()) << loaded.error.text;
  EXPECT_EQ(encodeConfig(loaded.config), encodeConfig(config));
  EXPECT_EQ(listFolder(home.settingsFolder()), std::vector<std::string>{"agent-config.json"})
      << "no temporary file is left behind";
}

TEST(ConfigFile, KeysAreStoredProtectedWhereTheSystemCan) {
  ScopedSettingsHome home;
  writeFile(home.settingsPath(), R"({"units":[{"apiKey":"tv_1234567890","enabled":true}]})");
  LoadedConfig loaded = LoadConfig(kPatience);
  ASSERT_TRUE(loaded.ok()) << loaded.error.text;
  EXPECT_EQ(loaded.config.Units[0].APIKey, "tv_1234567890") << "a plain stored key loads";
  ASSERT_TRUE(SaveConfig(loaded.config).ok());

  std::string stored = storedRecord(home.settingsPath()).Units[0].APIKey;
  if (keyProtectionAvailable()) {
    EXPECT_TRUE(stored.starts_with(kProtectedKeyMarker)) << stored;
    EXPECT_EQ(readFile(home.settingsPath())->find("tv_1234567890"), std::string::npos);
  } else {
    EXPECT_EQ(stored, "tv_1234567890");
  }
  LoadedConfig again = LoadConfig(kPatience);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.config.Units[0].APIKey, "tv_1234567890");
}

// Every authentication saves the settings: a save that changes nothing leaves the file's bytes
// as they were, though protecting a key anew gives other bytes every time.
TEST(ConfigFile, SavesThatChangeNothingKeepTheFileAsItWas) {
  ScopedSettingsHome home;
  writeFile(home.settingsPath(), R"({"units":[{"apiKey":"tv_1234567890","enabled":true}]})");
  LoadedConfig loaded = LoadConfig(kPatience);
  ASSERT_TRUE(loaded.ok()) << loaded.error.text;
  ASSERT_TRUE(loaded.config.AddUnit("tv_0987654321"));
  ASSERT_TRUE(SaveConfig(loaded.config).ok());
  std::optional<std::string> saved = readFile(home.settingsPath());
  ASSERT_TRUE(saved);
  if (keyProtectionAvailable()) {
    EXPECT_EQ(saved->find("tv_"), std::string::npos) << "both keys protected: " << *saved;
  }

  ASSERT_TRUE(SaveConfig(loaded.config).ok());
  EXPECT_EQ(readFile(home.settingsPath()), saved) << "saved again in the same run";
  LoadedConfig again = LoadConfig(kPatience);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(SaveConfig(again.config).ok());
  EXPECT_EQ(readFile(home.settingsPath()), saved) << "saved by the next run";

  again.config.Units[1].APIKey = "tv_1111111111";
  ASSERT_TRUE(SaveConfig(again.config).ok());
  LoadedConfig changed = LoadConfig(kPatience);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed.config.Units[1].APIKey, "tv_1111111111") << "a changed key is stored anew";
}

// Every unit's authentication records its id and name: when they are already there nothing is
// written, and changes made side by side each return once a save holding them has finished.
TEST(ConfigFile, ChangesMadeTogetherAreSavedTogetherAndNoChangeWritesNothing) {
  ScopedSettingsHome home;
  constexpr int kUnits = 16;
  std::string units;
  for (int i = 0; i < kUnits; ++i) {
    units += (i ? "," : "") + std::string(R"({"apiKey":"tv_unit)") + std::to_string(i) +
             R"(","enabled":true})";
  }
  // Laid out by hand: any save would write it otherwise.
  const std::string handMade = R"({"units":[)" + units + "]}";
  writeFile(home.settingsPath(), handMade);
  LoadedConfig loaded = LoadConfig(kPatience);
  ASSERT_TRUE(loaded.ok()) << loaded.error.text;
  {
    MutexLock lock(configMu);
    globalConfig = loaded.config;
  }
  EXPECT_TRUE(changeAndSaveConfig([](Config&) { return false; }).ok());
  EXPECT_EQ(readFile(home.settingsPath()), handMade) << "a change of nothing is not saved";

  std::vector<int64_t> onDiskAtReturn(kUnits, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUnits; ++i) {
    threads.emplace_back([&, i] {
      Status saved = changeAndSaveConfig([i](Config& config) {
        config.Units[static_cast<std::size_t>(i)].UnitID = 100 + i;
        return true;
      });
      EXPECT_TRUE(saved.ok()) << saved.error().text;
      MutexLock lock(configMu);  // no save under way while the file is read
      onDiskAtReturn[static_cast<std::size_t>(i)] =
          storedRecord(home.settingsPath()).Units[static_cast<std::size_t>(i)].UnitID;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kUnits; ++i) {
    EXPECT_EQ(onDiskAtReturn[static_cast<std::size_t>(i)], 100 + i) << "unit " << i;
  }
  MutexLock lock(configMu);
  globalConfig = Config{};
}

TEST(ConfigFile, KeyThatCannotBeUnprotectedIsKeptButNeverUsable) {
  ScopedSettingsHome home;
  std::string foreign = std::string(kProtectedKeyMarker) + base64Encode("another user's blob");
  writeFile(home.settingsPath(), R"({"units":[{"apiKey":")" + foreign +
                                     R"(","name":"Cizí","unitId":5,"enabled":true}]})");
  LoadedConfig loaded = LoadConfig(kPatience);
  ASSERT_TRUE(loaded.ok()) << loaded.error.text;
  UnitConfig& unit = loaded.config.Units[0];
  EXPECT_FALSE(unit.HasUsableKey());
  EXPECT_EQ(unit.APIKey, "");
  EXPECT_EQ(unit.LockedAPIKey, foreign);

  ASSERT_TRUE(loaded.config.AddUnit("tv_1234567890"));
  ASSERT_TRUE(SaveConfig(loaded.config).ok());
  Config stored = storedRecord(home.settingsPath());
  ASSERT_EQ(stored.Units.size(), 2u);
  EXPECT_EQ(stored.Units[0].APIKey, foreign) << "carried through unchanged";
  EXPECT_EQ(stored.Units[0].Name, "Cizí");
  EXPECT_EQ(stored.Units[0].UnitID, 5);
  EXPECT_TRUE(stored.Units[0].Enabled);
}

TEST(ConfigFile, EmptyAddressLoadsAsTheDefaultAndIsSavedSo) {
  ScopedSettingsHome home;
  writeFile(home.settingsPath(), R"({"serverUrl":"","units":[],"showNotify":true})");
  LoadedConfig loaded = LoadConfig(kPatience);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.config.ServerURL, DefaultServerURL);
  ASSERT_TRUE(SaveConfig(loaded.config).ok());
  EXPECT_EQ(storedRecord(home.settingsPath()).ServerURL, DefaultServerURL);
  EXPECT_TRUE(storedRecord(home.settingsPath()).ShowNotify);
}

TEST(ConfigFile, UnloadableFileIsSetAsideBeforeAnythingCanOverwriteIt) {
  for (std::string broken : {std::string(), std::string("{\"units\":[{\"apiKey\":\"tv_12")}) {
    ScopedSettingsHome home;
    writeFile(home.settingsPath(), broken);
    LoadedConfig loaded = LoadConfig(kPatience);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.failure, LoadFailure::Damaged);
    EXPECT_EQ(loaded.error.kind, ErrorKind::Parse);

    std::vector<std::string> names = listFolder(home.settingsFolder());
    ASSERT_EQ(names.size(), 1u);
    const std::string& aside = names[0];
    EXPECT_TRUE(aside.starts_with("agent-config.json.bad-")) << aside;
    EXPECT_EQ(aside.size(), std::string("agent-config.json.bad-20261217T081500Z").size()) << aside;
    EXPECT_EQ(aside.back(), 'Z');
    EXPECT_EQ(readFile(home.dir().file("TORVAK/" + aside)), broken);

    // A second broken file in the same second does not replace the first one set aside.
    writeFile(home.settingsPath(), "x");
    ASSERT_FALSE(LoadConfig(kPatience).ok());
    EXPECT_EQ(listFolder(home.settingsFolder()).size(), 2u);
  }
}

// Unlike a damaged file, one that cannot be read (held by another program, access denied) still
// holds the user's units: it is reported and stays exactly where and what it is.
TEST(ConfigFile, FileThatCannotBeReadIsReportedAndLeftWhereItIs) {
  ScopedSettingsHome home;
  // A folder in its place: possible on every system, and readable as a file on none.
  writeFile(home.settingsPath() + "/keep", "x");
  LoadedConfig loaded = LoadConfig(kPatience);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.failure, LoadFailure::Unreadable);
  EXPECT_EQ(loaded.error.kind, ErrorKind::Io);
  EXPECT_EQ(loaded.path, getConfigPath().value());
  EXPECT_NE(loaded.error.text.find(loaded.path), std::string::npos) << loaded.error.text;
  EXPECT_EQ(listFolder(home.settingsFolder()), std::vector<std::string>{"agent-config.json"})
      << "nothing is moved aside";
  EXPECT_EQ(readFile(home.settingsPath() + "/keep"), "x");
}

TEST(ConfigFile, RecordWithASaveRefusalIsNeverWritten) {
  ScopedSettingsHome home;
  Config config;
  config.AddUnit("tv_1234567890");
  ASSERT_TRUE(SaveConfig(config).ok());
  std::optional<std::string> before = readFile(home.settingsPath());

  Config standIn;
  standIn.AddUnit("tv_0987654321");
  standIn.SaveRefusal = "soubor nastavení se nepodařilo přečíst";
  Status saved = SaveConfig(standIn);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text, "soubor nastavení se nepodařilo přečíst");
  EXPECT_EQ(readFile(home.settingsPath()), before);
  EXPECT_EQ(listFolder(home.settingsFolder()), std::vector<std::string>{"agent-config.json"});
}

TEST(ConfigFile, FailedSaveReportsThePlatformErrorAndKeepsTheOldFile) {
  ScopedSettingsHome home;
  Config config;
  config.AddUnit("tv_1234567890");
  ASSERT_TRUE(SaveConfig(config).ok());
  std::string before = readFile(home.settingsPath()).value();

  // The settings file's name taken by a folder: the rename over it must fail.
  TempDir other;
  ScopedEnv appData("APPDATA", other.path());
  testing::writeFile(other.file("TORVAK/agent-config.json/keep"), "x");
  config.AddUnit("tv_0987654321");
  Status saved = SaveConfig(config);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().text.find("agent-config.json"), std::string::npos) << saved.error().text;
  EXPECT_EQ(listFolder(other.file("TORVAK")), std::vector<std::string>{"agent-config.json"})
      << "no temporary file is left behind";
  EXPECT_EQ(readFile(home.settingsPath()), before);
}

// Most saves fail quietly for the user (a unit's name after its authentication), so the log
// is where support finds out.
TEST(ConfigFile, AFailedSaveIsLoggedWithItsReason) {
  ScopedSettingsHome home;
  testing::RecordingLogSink log;
  Config config;
  config.AddUnit("tv_1234567890");
  ASSERT_TRUE(SaveConfig(config).ok());
  config.SaveRefusal = "soubor nastavení se nepodařilo přečíst";
  ASSERT_FALSE(SaveConfig(config).ok());
  config.SaveRefusal.clear();
  TempDir other;
  ScopedEnv appData("APPDATA", other.path());
  testing::writeFile(other.file("TORVAK/agent-config.json/keep"), "x");
  Status failed = SaveConfig(config);
  ASSERT_FALSE(failed.ok());

  std::vector<testing::LoggedEvent> events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].unit, "");
  EXPECT_EQ(events[0].text,
            "Nastavení se nepodařilo uložit: soubor nastavení se nepodařilo přečíst");
  EXPECT_EQ(events[1].text, "Nastavení se nepodařilo uložit: " + failed.error().text);
  for (const testing::LoggedEvent& event : events) {
    EXPECT_EQ(event.text.find("1234567890"), std::string::npos) << "a key in the log";
  }
}

// The settings file's name taken by a folder, as long as it lives: every save fails at its
// rename, on every platform and also for root, and the file is free again at its end.
class FolderInPlaceOf {
 public:
  explicit FolderInPlaceOf(const std::string& path) : path_(asPath(path)) {
    std::filesystem::remove(path_);
    std::filesystem::create_directories(path_ / "keep");
  }
  ~FolderInPlaceOf() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  static std::filesystem::path asPath(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
  }
  std::filesystem::path path_;
};

void setGlobalConfig(Config config) {
  MutexLock lock(configMu);
  globalConfig = std::move(config);
}

Config oneUnit() {
  Config config;
  config.AddUnit("tv_1234567890");
  return config;
}

// A pause chosen in the tray, then the unit's name after an authentication, while the file
// cannot be written: the retry that finds the file free writes both, and after it there is
// nothing left to try.
TEST(ConfigFile, AFailedSaveIsMadeAgainWithTheLatestRecordUntilOneSucceeds) {
  ScopedSettingsHome home;
  setGlobalConfig(oneUnit());
  ASSERT_TRUE(changeAndSaveConfig([](Config&) { return true; }).ok());
  testing::RecordingLogSink log;
  std::string failure;
  {
    FolderInPlaceOf blocked(home.settingsPath());
    {
      MutexLock lock(configMu);
      globalConfig.Units[0].Enabled = false;
      Status paused = SaveConfig(globalConfig);
      ASSERT_FALSE(paused.ok());
      failure = paused.error().text;
    }
    EXPECT_EQ(unsavedConfigFailure(), failure);
    EXPECT_FALSE(changeAndSaveConfig([](Config& config) {
                   config.Units[0].Name = "Alfa";
                   return true;
                 }).ok());
    Status retried = retryConfigSave();
    ASSERT_FALSE(retried.ok()) << "the file is still taken";
    EXPECT_EQ(retried.error().text, failure);
    EXPECT_EQ(unsavedConfigFailure(), failure);
  }
  ASSERT_TRUE(retryConfigSave().ok());
  EXPECT_EQ(unsavedConfigFailure(), "");
  Config stored = storedRecord(home.settingsPath());
  ASSERT_EQ(stored.Units.size(), 1u);
  EXPECT_FALSE(stored.Units[0].Enabled);
  EXPECT_EQ(stored.Units[0].Name, "Alfa");

  {
    FolderInPlaceOf blocked(home.settingsPath());
    EXPECT_TRUE(retryConfigSave().ok()) << "every change is saved: nothing is written";
  }
  // The first failure and the end of them, not each attempt.
  std::vector<testing::LoggedEvent> events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].text, "Nastavení se nepodařilo uložit: " + failure);
  EXPECT_EQ(events[1].level, LogLevel::Info);
  EXPECT_EQ(events[1].text, "Změny nastavení jsou uloženy");
  setGlobalConfig({});
}

// The record standing in for a file that could not be read at start is never written: not by
// a retry either, and nothing is shown as waiting.
TEST(ConfigFile, AStandInRecordIsNeverSavedAgain) {
  ScopedSettingsHome home;
  writeFile(home.settingsPath(), "held at start");
  Config standIn = oneUnit();
  standIn.SaveRefusal = "soubor nastavení se nepodařilo přečíst";
  setGlobalConfig(standIn);
  {
    MutexLock lock(configMu);
    ASSERT_FALSE(SaveConfig(globalConfig).ok());
  }
  EXPECT_EQ(unsavedConfigFailure(), "");
  EXPECT_TRUE(retryConfigSave().ok());
  EXPECT_EQ(readFile(home.settingsPath()), "held at start");
  setGlobalConfig({});
}

// The retries as the agent runs them, on their own thread: the listener (the tray) hears why
// a change is not saved and, once the file is free, that everything is, with no further save
// asked for.
TEST(ConfigFile, RetriesOnTheirOwnThreadSaveOnceTheFileIsFreeAndSaySo) {
  ScopedSettingsHome home;
  std::mutex mu;
  std::condition_variable told;
  std::vector<std::string> heard;
  struct Quiet {  // the thread lives on: long waits and no listener for the tests after this
    ~Quiet() { startConfigSaveRetries({std::chrono::hours(1), std::chrono::hours(1)}, {}); }
  } quiet;
  startConfigSaveRetries({std::chrono::milliseconds(1), std::chrono::milliseconds(4)},
                         [&](const std::string& failure) {
                           std::lock_guard lock(mu);
                           heard.push_back(failure);
                           told.notify_all();
                         });
  setGlobalConfig(oneUnit());
  auto hearsAtLeast = [&](std::size_t count) {
    std::unique_lock lock(mu);
    return told.wait_for(lock, std::chrono::seconds(60), [&] { return heard.size() >= count; });
  };
  {
    FolderInPlaceOf blocked(home.settingsPath());
    ASSERT_FALSE(changeAndSaveConfig([](Config& config) {
                   config.Units[0].Enabled = false;
                   return true;
                 }).ok());
    ASSERT_TRUE(hearsAtLeast(1));
  }
  ASSERT_TRUE(hearsAtLeast(2));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(heard[0].find("agent-config.json"), std::string::npos) << heard[0];
    EXPECT_EQ(heard[1], "");
  }
  MutexLock lock(configMu);  // no save under way while the file is read
  Config stored = storedRecord(home.settingsPath());
  ASSERT_EQ(stored.Units.size(), 1u);
  EXPECT_FALSE(stored.Units[0].Enabled);
  globalConfig = Config{};
}

}  // namespace
}  // namespace torvak
