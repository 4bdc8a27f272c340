/*
 * Drives what the tray menu does to a unit, pausing, resuming and removing it, and checks the
 * places it must reach: the saved settings, the live connections, the log and the messages shown.
 * The functions under test find their state through globals, globalConfig guarded by configMu and
 * globalManager, so the fixture fills these before each test and unhooks the manager afterwards. A
 * fake desktop answers the questions and records the messages.
 */
#include "app/unit_control.h"

#include <gtest/gtest.h>

#include <tuple>

#include "common/mutex.h"
#include "link/connection_manager.h"
#include "settings/config.h"
#include "settings/config_json.h"
#include "settings/key_protection.h"
#include "test_support.h"

namespace torvak {
namespace {

using testing::ShownMessage;

// The endings matter: logs show a key only as "tv_…" and its last four characters, here 0001 and
// 0002.
const std::string kAlpha = "tv_alpha0001";
const std::string kBeta = "tv_beta00002";
const std::string kLocked = "dpapi:AQAAANCMnd8BFdERjHoAwE";

// Units in the settings and, for the enabled ones, a manager whose links reach no service.
class UnitControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // Held only for this block, so the lock is free again before the tests call code that works
      // on the settings.
      MutexLock lock(configMu);
      globalConfig = Config{};
      globalConfig.AddUnit(kAlpha);
      globalConfig.AddUnit(kBeta);
      globalConfig.Units[1].Name = "Beta s.r.o.";
      globalConfig.Units[1].Enabled = false;
      // A unit whose stored key could not be read: it has the stored form only, no plain key, and
      // so gets no connection.
      UnitConfig locked;
      locked.LockedAPIKey = kLocked;
      locked.Enabled = true;
      globalConfig.Units.push_back(locked);
      ASSERT_TRUE(SaveConfig(globalConfig).ok());
    }
    manager_.SetUpdateCallback([this] { ++refreshes_; });
    // Only Alpha gets a connection, as Beta starts paused and the third unit has no usable key.
    // This is the starting point the tests count on.
    manager_.AddConnection(kAlpha);
    globalManager.store(&manager_);
  }
  // Clears the pointer while manager_ still exists; left set, it would point at a destroyed
  // object.
  void TearDown() override { globalManager.store(nullptr); }

  std::vector<std::string> connectedKeys() {
    std::vector<std::string> keys;
    for (const ConnectionStatus& status : manager_.GetStatuses()) keys.push_back(status.APIKey);
    return keys;
  }
  // (apiKey, enabled) per unit in the file: the plain key, or the stored form of one that
  // cannot be read.
  std::vector<std::pair<std::string, bool>> savedUnits() {
    // Reads the file itself and not globalConfig, so a change that was made only in memory shows
    // up as a difference.
    Result<Config> saved = decodeConfig(testing::readFile(home_.settingsPath()).value_or(""));
    EXPECT_TRUE(saved.ok());
    std::vector<std::pair<std::string, bool>> units;
    if (!saved) return units;
    for (const UnitConfig& unit : saved.value().Units) {
      // The locked key fails here, so its stored form is returned and the tests can compare it
      // with kLocked.
      Result<std::string> plain = unprotectAPIKey(unit.APIKey);
      units.emplace_back(plain ? plain.value() : unit.APIKey, unit.Enabled);
    }
    return units;
  }

  testing::RecordingLogSink log_;  // outlives the manager, whose links log till they end
  testing::ScopedSettingsHome home_;
  // Nothing is expected to listen at this address: the links exist and keep trying, which is all
  // that connectedKeys() needs.
  ConnectionManager manager_{"ws://127.0.0.1:9/api/agent/ws"};
  testing::FakeDesktop desktop_;
  // Atomic because the links run on their own and may call back while a test reads the count.
  std::atomic<int> refreshes_{0};
};

TEST_F(UnitControlTest, PausingClosesTheConnectionAndResumingMakesItBothSaved) {
  int before = refreshes_;
  setUnitEnabled(kAlpha, false, desktop_);
  EXPECT_EQ(connectedKeys(), std::vector<std::string>{});
  EXPECT_EQ(savedUnits()[0], std::make_pair(kAlpha, false));
  EXPECT_GT(refreshes_, before) << "the tray shows it at once";

  setUnitEnabled(kBeta, true, desktop_);
  EXPECT_EQ(connectedKeys(), std::vector<std::string>{kBeta});
  setUnitEnabled(kAlpha, true, desktop_);
  EXPECT_EQ(connectedKeys(), (std::vector<std::string>{kAlpha, kBeta}));
  EXPECT_EQ(savedUnits(), (std::vector<std::pair<std::string, bool>>{
                              {kAlpha, true}, {kBeta, true}, {kLocked, true}}));

  // A key this user cannot read is only switched in the settings; a gone unit is left alone.
  setUnitEnabled(kLocked, false, desktop_);
  setUnitEnabled("tv_gone000009", false, desktop_);
  EXPECT_EQ(savedUnits()[2], std::make_pair(kLocked, false));
  EXPECT_EQ(connectedKeys(), (std::vector<std::string>{kAlpha, kBeta}));
  EXPECT_TRUE(desktop_.messages.empty());
}

TEST_F(UnitControlTest, RemovingAsksFirstAndTakesTheUnitAndItsConnection) {
  // The answers are used up in order: the first request is declined and must change nothing, the
  // second is accepted.
  desktop_.yesNoAnswers = {false, true};
  removeUnitAsked(kAlpha, "Alfa", desktop_);
  EXPECT_EQ(connectedKeys(), std::vector<std::string>{kAlpha});
  EXPECT_EQ(savedUnits().size(), 3u);

  removeUnitAsked(kAlpha, "Alfa", desktop_);
  EXPECT_EQ(connectedKeys(), std::vector<std::string>{});
  EXPECT_EQ(savedUnits(),
            (std::vector<std::pair<std::string, bool>>{{kBeta, false}, {kLocked, true}}));
  const ShownMessage question{"TORVAK Agent",
                              "Opravdu odebrat jednotku „Alfa“?\n\nAgent se od ní odpojí a její "
                              "API klíč odstraní z nastavení.",
                              testing::FakeDesktop::kQuestionFlags};
  EXPECT_EQ(desktop_.messages, (std::vector<ShownMessage>{question, question}));

  desktop_.yesNoAnswers = {true};
  // A unit without a readable key is removed by its stored form, the only thing that identifies
  // it.
  removeUnitAsked(kLocked, "API klíč nelze přečíst", desktop_);
  EXPECT_EQ(savedUnits(), (std::vector<std::pair<std::string, bool>>{{kBeta, false}}));
}

TEST_F(UnitControlTest, EachChangeIsLoggedOnceNamingTheUnit) {
  setUnitEnabled(kAlpha, false, desktop_);
  setUnitEnabled(kAlpha, false, desktop_);  // already paused: nothing happened
  setUnitEnabled(kBeta, true, desktop_);
  desktop_.yesNoAnswers = {false, true};
  removeUnitAsked(kBeta, "Beta s.r.o.", desktop_);
  removeUnitAsked(kBeta, "Beta s.r.o.", desktop_);
  removeUnitAsked(kBeta, "Beta s.r.o.", desktop_);  // gone already

  std::vector<std::tuple<LogLevel, std::string, std::string>> changes;
  // The four effective clicks should leave three lines: the repeated pause, the declined removal
  // and the removal of a unit already gone add none.
  for (const testing::LoggedEvent& event : log_.events()) {
    // The links' own lines (their attempts against a closed port) are not ours to check.
    if (event.text.starts_with("Jednotka"))
      changes.emplace_back(event.level, event.unit, event.text);
  }
  EXPECT_EQ(changes,
            (std::vector<std::tuple<LogLevel, std::string, std::string>>{
                {LogLevel::Info, "tv_…0001", "Jednotka pozastavena"},
                {LogLevel::Info, "tv_…0002 Beta s.r.o.", "Jednotka obnovena"},
                {LogLevel::Info, "tv_…0002 Beta s.r.o.", "Jednotka odebrána z nastavení"}}));
}

TEST_F(UnitControlTest, AFailedSaveIsToldAndTheRunFollowsTheClickAllTheSame) {
  {
    // A set SaveRefusal makes later saves fail with this text, so a failed write can be tested
    // without touching the file's permissions.
    MutexLock lock(configMu);
    globalConfig.SaveRefusal = "soubor nastavení nelze zapsat";
  }
  setUnitEnabled(kAlpha, false, desktop_);
  EXPECT_EQ(connectedKeys(), std::vector<std::string>{});
  desktop_.yesNoAnswers = {true};
  removeUnitAsked(kBeta, "Beta s.r.o.", desktop_);
  // In memory Alpha is paused and its connection closed, but the file still has it enabled, as
  // written in SetUp.
  EXPECT_EQ(savedUnits()[0], std::make_pair(kAlpha, true)) << "the file stays as it was";
  const ShownMessage failed{"TORVAK Agent - Chyba",
                            "Chyba při ukládání konfigurace: soubor nastavení nelze zapsat", 16};
  // In order: the failed save of the pause, the question about removing Beta, and the failed save
  // of the removal.
  ASSERT_EQ(desktop_.messages.size(), 3u);
  EXPECT_EQ(desktop_.messages[0], failed);
  EXPECT_EQ(desktop_.messages[2], failed);
  MutexLock lock(configMu);
  // Three units less Beta: the removal holds in memory although it could not be saved.
  EXPECT_EQ(globalConfig.Units.size(), 2u);
}

}  // namespace
}  // namespace torvak
