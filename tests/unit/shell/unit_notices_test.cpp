/*
 * Drives UnitNotices with a made-up clock and checks which notices each look brings. Watched pairs
 * one unit's status with a moment counted from kStart and keeps just the kinds of the answer, so a
 * test reads as a timeline. What was told earlier is remembered in the UnitNotices inside it, so
 * the looks of a test depend on those before them and their order matters. The tests of the
 * wording and of two units at once go around Watched.
 */
#include "shell/unit_notices.h"

#include <gtest/gtest.h>

#include "shell/wall_clock.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

const WallTime kStart = std::chrono::system_clock::now();

// One unit watched over time: what it is at each look, and what the user is told then.
class Watched {
 public:
  explicit Watched(NoticeTimings timings = {}) : notices_(timings) {}

  // `when` is the moment of the look, while status.Since says when the state began; the two are
  // set apart so that a look can find a state already old. With `show` false the user wants no
  // notices.
  std::vector<NoticeKind> at(std::chrono::seconds when, ConnectionStatus status, bool show = true) {
    return kinds(notices_.observe({{"tv_alpha0001", "Alfa", false, status}}, kStart + when, show));
  }
  // A paused unit is passed with its flag set and no status at all, as it has no connection to
  // report on.
  std::vector<NoticeKind> paused(std::chrono::seconds when) {
    return kinds(
        notices_.observe({{"tv_alpha0001", "Alfa", true, std::nullopt}}, kStart + when, true));
  }
  std::optional<WallTime> nextDue() const { return notices_.nextDue(); }

 private:
  static std::vector<NoticeKind> kinds(const std::vector<Notice>& notices) {
    std::vector<NoticeKind> kinds;
    for (const Notice& notice : notices) kinds.push_back(notice.kind);
    return kinds;
  }
  UnitNotices notices_;
};

ConnectionStatus up(std::chrono::seconds since) {
  ConnectionStatus status{"tv_alpha0001", 1, "Alfa", true, ""};
  status.Since = kStart + since;
  return status;
}

ConnectionStatus down(std::chrono::seconds since, std::string error = "Spojení přerušeno") {
  ConnectionStatus status{"tv_alpha0001", 1, "Alfa", false, std::move(error)};
  status.Since = kStart + since;
  return status;
}

ConnectionStatus refused(std::chrono::seconds since) {
  ConnectionStatus status = down(since, "Neplatný API klíč");
  status.Refused = true;
  return status;
}

// The sequence tells one import from the next: repeating a number stands for the same outcome seen
// again, a higher one for a new import.
ConnectionStatus withImport(ConnectionStatus status, uint64_t sequence, bool success) {
  status.LastImport = ImportOutcome{
      kStart,  success, success ? "1" : "", success ? "" : "Chyba", "r" + std::to_string(sequence),
      sequence};
  return status;
}

using K = std::vector<NoticeKind>;

TEST(UnitNotices, ADisconnectionIsToldOnceItHasLastedAndTheReturnAfterIt) {
  Watched unit;
  EXPECT_EQ(unit.at(0s, up(0s)), K{});
  EXPECT_EQ(unit.at(10s, down(10s)), K{});
  // The drop began at 10 s and must last the default 120 s, so it is due at 130 s.
  EXPECT_EQ(unit.nextDue(), kStart + 130s);
  // 119 s into the drop. The error text differs but Since does not, and the notice still comes at
  // 130 s: a new error does not restart the wait.
  EXPECT_EQ(unit.at(129s, down(10s, "Připojení selhalo: timeout")), K{});
  EXPECT_EQ(unit.at(130s, down(10s)), K{NoticeKind::Disconnected});
  EXPECT_EQ(unit.nextDue(), std::nullopt) << "told: nothing more to wait for";
  EXPECT_EQ(unit.at(200s, down(10s)), K{});
  EXPECT_EQ(unit.at(210s, up(210s)), K{NoticeKind::Back});
  // A short drop is nobody's business, nor its end.
  EXPECT_EQ(unit.at(300s, down(300s)), K{});
  EXPECT_EQ(unit.at(301s, up(301s)), K{});
  EXPECT_EQ(unit.nextDue(), std::nullopt);
}

TEST(UnitNotices, ARefusalIsToldAtOnceAndOnlyWhenItBegins) {
  Watched unit;
  EXPECT_EQ(unit.at(0s, refused(0s)), K{NoticeKind::Refused});
  EXPECT_EQ(unit.at(60s, refused(0s)), K{});
  EXPECT_EQ(unit.at(180s, refused(0s)), K{}) << "no disconnection on top of the refusal";
  // The connection has been down for 200 s, past the 120 s wait, yet the refusal already told of
  // this outage. This look without Refused also ends the refusal, so the next one counts as a new
  // beginning.
  EXPECT_EQ(unit.at(200s, down(0s, "Timeout autentizace")), K{});
  EXPECT_EQ(unit.at(800s, refused(0s)), K{NoticeKind::Refused}) << "refused anew, 800 s later";
  EXPECT_EQ(unit.at(900s, up(900s)), K{NoticeKind::Back});
}

TEST(UnitNotices, OneNoticePerKindWithinTheRepeat) {
  Watched unit;
  EXPECT_EQ(unit.at(0s, refused(0s)), K{NoticeKind::Refused});
  // Ends the first refusal. Without this look the silence at 599 s would merely show that a
  // refusal is told when it begins, not that the repeat holds it back.
  EXPECT_EQ(unit.at(1s, down(0s)), K{});
  EXPECT_EQ(unit.at(599s, refused(0s)), K{}) << "9 min 59 s after the first";
  EXPECT_EQ(unit.at(601s, down(0s)), K{});
  // 602 s after the notice that was told. The one held back at 599 s did not restart the 600 s
  // limit, or this would be silent too.
  EXPECT_EQ(unit.at(602s, refused(0s)), K{NoticeKind::Refused});

  Watched imports;
  EXPECT_EQ(imports.at(0s, withImport(up(0s), 1, false)), K{NoticeKind::ImportFailed});
  EXPECT_EQ(imports.at(1s, withImport(up(0s), 1, false)), K{}) << "the same import";
  EXPECT_EQ(imports.at(2s, withImport(up(0s), 2, true)), K{});
  EXPECT_EQ(imports.at(3s, withImport(up(0s), 3, false)), K{}) << "within the repeat";
  EXPECT_EQ(imports.at(603s, withImport(up(0s), 4, false)), K{NoticeKind::ImportFailed});
  // The drop is 50 s old, too short to be told, and the status still carries import 4, which was
  // told at 603 s.
  EXPECT_EQ(imports.at(700s, withImport(down(650s), 4, false)), K{}) << "seen before";
}

TEST(UnitNotices, TheTimingsAreTheirs) {
  // A drop must last 5 s, and a kind may come again after 20 s. The second drop is due at 15 s,
  // just 10 s after the notice at 5 s; the third, at 35 s, comes 30 s after it.
  Watched unit({5s, 20s});
  EXPECT_EQ(unit.at(0s, down(0s)), K{});
  EXPECT_EQ(unit.at(4s, down(0s)), K{});
  EXPECT_EQ(unit.at(5s, down(0s)), K{NoticeKind::Disconnected});
  EXPECT_EQ(unit.at(6s, up(6s)), K{NoticeKind::Back});
  EXPECT_EQ(unit.at(10s, down(10s)), K{});
  EXPECT_EQ(unit.at(15s, down(10s)), K{}) << "10 s after the last of its kind";
  EXPECT_EQ(unit.at(16s, up(16s)), K{});
  EXPECT_EQ(unit.at(30s, down(30s)), K{});
  EXPECT_EQ(unit.at(35s, down(30s)), K{NoticeKind::Disconnected});
  EXPECT_EQ(unit.at(36s, up(36s)), K{NoticeKind::Back});
}

TEST(UnitNotices, NothingForAPausedUnitNorWhileTheUserSaidNo) {
  Watched unit;
  EXPECT_EQ(unit.at(0s, down(0s)), K{});
  // The drop would be 300 s old by now, long past its wait; the pause drops it and leaves nothing
  // due.
  EXPECT_EQ(unit.paused(300s), K{});
  EXPECT_EQ(unit.nextDue(), std::nullopt);
  EXPECT_EQ(unit.at(400s, up(400s)), K{}) << "resumed on purpose: no return to tell";

  Watched quiet;
  EXPECT_EQ(quiet.at(0s, refused(0s), false), K{});
  EXPECT_EQ(quiet.at(1s, withImport(up(1s), 1, false), false), K{});
  // Nothing told counts against the limit once the user wants to know.
  EXPECT_EQ(quiet.at(2s, refused(2s), true), K{NoticeKind::Refused});
}

TEST(UnitNotices, Texts) {
  WallTime since = kStart;
  WallTime now = kStart + 3min;
  // The expected time goes through momentText as well, because it depends on the local zone and on
  // whether midnight fell within the three minutes.
  std::string at = momentText(since, now);
  EXPECT_EQ(refusedNotice("Alfa", "Neplatný API klíč"),
            (Notice{NoticeKind::Refused, "Jednotka odmítnuta",
                    "Služba odmítla API klíč jednotky Alfa:\nNeplatný API klíč"}));
  EXPECT_EQ(refusedNotice("Alfa", "").text, "Služba odmítla API klíč jednotky Alfa.");
  EXPECT_EQ(disconnectedNotice("Alfa", since, now, "Spojení přerušeno"),
            (Notice{NoticeKind::Disconnected, "Jednotka odpojena",
                    "Jednotka Alfa je odpojena od " + at + ".\nSpojení přerušeno"}));
  EXPECT_EQ(disconnectedNotice("Alfa", since, now, "").text,
            "Jednotka Alfa je odpojena od " + at + ".");
  EXPECT_EQ(backNotice("Alfa"), (Notice{NoticeKind::Back, "Jednotka opět připojena",
                                        "Jednotka Alfa je opět připojena."}));
  // The line break in the error must come out as a backslash and an n, so that the notice keeps
  // its own two lines whatever the service sends.
  ImportOutcome failed{now, false, "", "Chyba XML\ndruhý řádek", "r-17", 1};
  EXPECT_EQ(importFailedNotice("Alfa", failed),
            (Notice{NoticeKind::ImportFailed, "Import dokladu selhal",
                    "Jednotka Alfa, požadavek r-17:\nChyba XML\\ndruhý řádek"}));
  failed.DocumentNumber = "FV2025001";
  EXPECT_EQ(importFailedNotice("Alfa", failed).text,
            "Jednotka Alfa, doklad FV2025001:\nChyba XML\\ndruhý řádek");
}

TEST(UnitNotices, UnitsAreFollowedEachOnItsOwn) {
  UnitNotices notices;
  auto look = [&](std::chrono::seconds when, ConnectionStatus alpha, ConnectionStatus beta) {
    // The status helpers put the first unit's key into each status, so the second needs its own.
    // Its status still carries the name Alfa, and the text expected below says Beta: the name
    // comes from the unit's entry.
    beta.APIKey = "tv_beta00002";
    return notices.observe(
        {{"tv_alpha0001", "Alfa", false, alpha}, {"tv_beta00002", "Beta", false, beta}},
        kStart + when, true);
  };
  EXPECT_EQ(look(0s, refused(0s), up(0s)).size(), 1u);
  std::vector<Notice> told = look(1s, refused(0s), refused(1s));
  // An ASSERT, since told[0] on an empty list would be undefined behaviour.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, "Služba odmítla API klíč jednotky Beta:\nNeplatný API klíč");
}

}  // namespace
}  // namespace torvak
