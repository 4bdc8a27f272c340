/*
 * Sends JSON requests to answerControl and checks the answer together with what it leaves behind:
 * the settings file, the manager's links and the log. The fixture writes three units to a
 * temporary settings home and publishes its own manager through globalManager, so a request acts
 * on real shared state. Tests go through answer(), which also looks for leaked keys, then compare
 * savedUnits() and connectedKeys() to see that file and links changed together. Requests within
 * one test build on each other, so their order matters.
 */
#include "app/control_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "common/mutex.h"
#include "link/connection_manager.h"
#include "link/unit_handle.h"
#include "settings/config.h"
#include "settings/config_json.h"
#include "settings/key_protection.h"
#include "test_support.h"

namespace torvak {
namespace {

const std::string kAlpha = "tv_alpha0001f00d";
const std::string kBeta = "tv_beta00002";
const std::string kLocked = "dpapi:AQAAANCMnd8BFdERjHoAwE";
const std::string kNew = "tv_newkey00003";

const CallerIdentity kAdministrator{true, 4242, "uid 0"};
const CallerIdentity kUser{false, 4343, "uid 1001"};

// Reduces an answer to one word for comparison: its error code, or "ok". An unreadable answer also
// returns "ok", but the EXPECT above it has already failed the test and printed the text.
std::string errorOf(const std::string& answer) {
  std::optional<ControlAnswer> read = readControlAnswer(answer);
  EXPECT_TRUE(read) << answer;
  return read && !read->ok ? read->error : std::string("ok");
}

// Settings with a connected-in-appearance unit, a paused one and one whose key this user cannot
// read; a manager whose links reach no service.
class ControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // configMu guards globalConfig and stays held through the save, so file and memory start out
      // equal. A failed save leaves SetUp at once and the test body is not run.
      MutexLock lock(configMu);
      globalConfig = Config{};
      globalConfig.AddUnit(kAlpha);
      globalConfig.Units[0].Name = "Alfa";
      globalConfig.AddUnit(kBeta);
      globalConfig.Units[1].Enabled = false;
      // Pushed by hand, as the unit has only a locked key and no plain one to give AddUnit.
      UnitConfig locked;
      locked.LockedAPIKey = kLocked;
      locked.Enabled = true;
      globalConfig.Units.push_back(locked);
      ASSERT_TRUE(SaveConfig(globalConfig).ok());
    }
    // Only the first unit gets a link: the second is disabled and the third has no readable key.
    manager_.AddConnection(kAlpha);
    globalManager.store(&manager_);
  }
  // manager_ dies with the fixture, so the global pointer must be cleared first or it would dangle
  // into the next test.
  void TearDown() override { globalManager.store(nullptr); }

  // The caller defaults to the administrator; tests of refusals pass kUser. A whole key in an
  // answer fails the test but still returns the answer, so the caller's own checks run too.
  std::string answer(const std::string& request, const CallerIdentity& caller = kAdministrator) {
    std::string answered = answerControl(request, caller, context_);
    for (const std::string& key : {kAlpha, kBeta, kNew, kLocked}) {
      EXPECT_EQ(answered.find(key), std::string::npos) << "a whole key in " << answered;
    }
    return answered;
  }

  std::vector<std::string> connectedKeys() {
    std::vector<std::string> keys;
    for (const ConnectionStatus& status : manager_.GetStatuses()) keys.push_back(status.APIKey);
    return keys;
  }

  // (key, name, enabled) per unit in the file.
  std::vector<std::tuple<std::string, std::string, bool>> savedUnits() {
    Result<Config> saved = decodeConfig(testing::readFile(home_.settingsPath()).value_or(""));
    EXPECT_TRUE(saved.ok());
    std::vector<std::tuple<std::string, std::string, bool>> units;
    if (!saved) return units;
    for (const UnitConfig& unit : saved.value().Units) {
      // Keys may be stored protected, so they are compared in plain form; one that cannot be
      // unprotected is given as stored.
      Result<std::string> plain = unprotectAPIKey(unit.APIKey);
      units.emplace_back(plain ? plain.value() : unit.APIKey, unit.Name, unit.Enabled);
    }
    return units;
  }

  std::string unitRequest(const char* type, const std::string& key) {
    return std::string(R"({"type":")") + type + R"(","unit":")" + unitHandle(key) + R"("})";
  }

  // Members are destroyed in reverse order, so the manager goes before the settings home and the
  // log sink it may still be using.
  testing::RecordingLogSink log_;
  testing::ScopedSettingsHome home_;
  ConnectionManager manager_{"ws://127.0.0.1:9/api/agent/ws"};
  ControlContext context_{"user", "/var/log/torvak"};
};

TEST_F(ControlServiceTest, StatusListsEveryUnitInOrderWithNothingSecret) {
  // Asked as the ordinary user: reading the status needs no administrator.
  std::optional<ControlAnswer> read = readControlAnswer(answer(R"({"type":"status"})", kUser));
  ASSERT_TRUE(read && read->ok && read->status);
  const StatusAnswer& status = *read->status;
  EXPECT_EQ(status.version, "1.5.0");
  EXPECT_EQ(status.mode, "user");
  EXPECT_EQ(status.logFolder, "/var/log/torvak");
  ASSERT_EQ(status.units.size(), 3u);

  EXPECT_EQ(status.units[0].unit, unitHandle(kAlpha));
  EXPECT_EQ(status.units[0].name, "Alfa");
  EXPECT_EQ(status.units[0].key, "tv_…f00d");
  EXPECT_TRUE(status.units[0].enabled);
  // The link attempt runs while the test does, so it may be still trying or already have failed;
  // both are right.
  EXPECT_TRUE(status.units[0].state == "connecting" || status.units[0].state == "disconnected")
      << status.units[0].state;
  EXPECT_TRUE(status.units[0].since);

  EXPECT_EQ(status.units[1].key, "tv_…0002");
  EXPECT_FALSE(status.units[1].enabled);
  EXPECT_EQ(status.units[1].state, "paused");
  EXPECT_FALSE(status.units[1].since);

  EXPECT_EQ(status.units[2].state, "locked");
  // A locked key shows no last four characters, unlike "tv_…f00d" above, yet the unit still has a
  // handle, made from the locked text.
  EXPECT_EQ(status.units[2].key, "tv_…");
  EXPECT_EQ(status.units[2].unit, unitHandle(kLocked));
  EXPECT_NE(status.units[0].unit, status.units[1].unit);
}

TEST_F(ControlServiceTest, RefusesWhatIsNoRequestAndChangesFromOthersThanAdministrators) {
  struct Case {
    std::string request;
    const CallerIdentity* caller;
    const char* error;
  };
  // The user's requests are well formed, so only the caller can be the reason for refusal. The
  // last case pairs a good key with a bad one: the whole request must be refused, and kNew must
  // not be added.
  const Case cases[] = {
      {"not json", &kAdministrator, "bad_request"},
      {"[]", &kAdministrator, "bad_request"},
      {R"({"type":"shutdown"})", &kAdministrator, "unknown_type"},
      {R"({"type":"pause","unit":false})", &kAdministrator, "bad_request"},
      {unitRequest("pause", kAlpha), &kUser, "not_allowed"},
      {unitRequest("resume", kBeta), &kUser, "not_allowed"},
      {unitRequest("remove", kAlpha), &kUser, "not_allowed"},
      {R"({"type":"add","key":")" + kNew + R"("})", &kUser, "not_allowed"},
      {R"({"type":"move_in","units":[{"key":")" + kNew + R"("}]})", &kUser, "not_allowed"},
      // A key is no handle: the unit is named only by its handle.
      {R"({"type":"pause","unit":")" + kAlpha + R"("})", &kAdministrator, "no_such_unit"},
      {R"({"type":"remove","unit":"0000000000000000"})", &kAdministrator, "no_such_unit"},
      {R"({"type":"add","key":"xx_notakey0001"})", &kAdministrator, "bad_request"},
      {R"({"type":"add","key":"tv_short"})", &kAdministrator, "bad_request"},
      {R"({"type":"move_in","units":[{"key":")" + kNew + R"("},{"key":"bad"}]})", &kAdministrator,
       "bad_request"},
  };
  auto before = savedUnits();
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(answer(c.request, *c.caller)), c.error) << c.request;
  }
  // Compared once after all the cases, so a single wrongly accepted change among them shows here.
  EXPECT_EQ(savedUnits(), before) << "nothing changed";
  EXPECT_EQ(connectedKeys(), std::vector<std::string>{kAlpha});
  bool told = false;
  for (const testing::LoggedEvent& event : log_.events()) {
    told = told || event.text.find("4343") != std::string::npos;
  }
  EXPECT_TRUE(told) << "the refused caller is in the log";
}

TEST_F(ControlServiceTest, AdministratorPausesResumesAndRemovesByHandle) {
  EXPECT_EQ(errorOf(answer(unitRequest("pause", kAlpha))), "ok");
  EXPECT_EQ(connectedKeys(), std::vector<std::string>{});
  EXPECT_FALSE(std::get<2>(savedUnits()[0]));
  // Pausing twice is no error, so a client may repeat the request.
  EXPECT_EQ(errorOf(answer(unitRequest("pause", kAlpha))), "ok") << "already paused";

  EXPECT_EQ(errorOf(answer(unitRequest("resume", kBeta))), "ok");
  // The first unit is still paused, so the resumed one is the only link.
  EXPECT_EQ(connectedKeys(), std::vector<std::string>{kBeta});
  EXPECT_TRUE(std::get<2>(savedUnits()[1]));

  EXPECT_EQ(errorOf(answer(unitRequest("remove", kBeta))), "ok");
  EXPECT_EQ(connectedKeys(), std::vector<std::string>{});
  EXPECT_EQ(savedUnits().size(), 2u);
  // After removal the handle matches no unit, so unlike a second pause, a second remove is
  // refused.
  EXPECT_EQ(errorOf(answer(unitRequest("remove", kBeta))), "no_such_unit");

  bool logged = false;
  for (const testing::LoggedEvent& event : log_.events()) {
    // The event must name the calling process and user, and its unit must begin with the shortened
    // key.
    logged =
        logged || (event.text == "Jednotka pozastavena přes řídicí kanál (proces 4242 (uid 0))" &&
                   event.unit.starts_with("tv_…f00d"));
  }
  EXPECT_TRUE(logged);
}

TEST_F(ControlServiceTest, AddAndMoveInAddOnlyWhatIsMissingAndConnectIt) {
  // Inside the raw string, \n is a JSON escape, so the service receives the key with two leading
  // blanks and a trailing newline.
  EXPECT_EQ(errorOf(answer(R"({"type":"add","key":"  )" + kNew + R"(\n"})")), "ok");
  EXPECT_EQ(std::get<0>(savedUnits().back()), kNew) << "trimmed, as any key given";
  EXPECT_EQ(errorOf(answer(R"({"type":"add","key":")" + kNew + R"("})")), "ok");
  // Three units from the fixture plus one: the second add answered "ok" without storing a
  // duplicate.
  EXPECT_EQ(savedUnits().size(), 4u);

  const std::string moved = "tv_moved000004";
  const std::string movedOff = "tv_moved000005";
  std::optional<ControlAnswer> read = readControlAnswer(
      answer(R"({"type":"move_in","units":[{"key":")" + kAlpha + R"(","name":"Jiná"},{"key":")" +
             moved + R"(","name":"Přesunutá","enabled":true},{"key":")" + movedOff +
             R"(","name":"Vypnutá","enabled":false}]})"));
  ASSERT_TRUE(read && read->ok);
  // Of the three units sent, kAlpha is already there and the other two are new, so the file grows
  // from 4 to 6.
  EXPECT_EQ(read->message, "Převzato jednotek: 2, již přítomných: 1.");
  auto units = savedUnits();
  ASSERT_EQ(units.size(), 6u);
  EXPECT_EQ(units[0], std::make_tuple(kAlpha, std::string("Alfa"), true)) << "kept as it was";
  EXPECT_EQ(units[4], std::make_tuple(moved, std::string("Přesunutá"), true));
  EXPECT_EQ(units[5], std::make_tuple(movedOff, std::string("Vypnutá"), false));
  auto connected = connectedKeys();
  std::sort(connected.begin(), connected.end());
  // The unit moved in with enabled false is saved but gets no link. Both lists are sorted because
  // the order of the manager's statuses does not matter here.
  std::vector<std::string> expected{kAlpha, kNew, moved};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(connected, expected);
}

}  // namespace
}  // namespace torvak
