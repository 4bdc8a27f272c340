/*
 * Checks the texts that unitViewFor makes from a unit, its connection status and its last import,
 * and the time format they share. Small builders make a unit and a status with ordinary values,
 * and each case changes what it is about. The moments are derived from one reading of the clock at
 * start-up, so the expected strings and the views agree on what "now" is. The last tests cover the
 * one-line form and momentText with fixed dates.
 */
#include "shell/unit_view.h"

#include <gtest/gtest.h>

#include "shell/wall_clock.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

const WallTime kNow = std::chrono::system_clock::now();
const LocalTime kLocalNow = toLocalTime(kNow);
const WallTime kSince = kNow - 5min;
// Built by momentText rather than written out: in a run at 0:03, five minutes ago is 23:58 of the
// day before, and the text then holds the date too.
const std::string kAt = momentText(kSince, kNow);

// The last field says whether the key can be read in this account; the case with the dpapi key
// builds its unit by hand to set it to false.
TrayUnit unit(std::string name = "", bool enabled = true) {
  return {"tv_alpha0001", std::move(name), enabled, true};
}

// While not connected, the error decides between two states in the cases below: an empty one gives
// "Připojování", any of the others "Odpojeno", unless `refused` is set.
ConnectionStatus status(bool connected, std::string error = "", bool refused = false,
                        std::string name = "") {
  ConnectionStatus made{"tv_alpha0001", 0, std::move(name), connected, std::move(error)};
  made.Refused = refused;
  made.Since = kSince;
  return made;
}

TEST(UnitView, ShowsTheUnitsStateAsTheUserSeesIt) {
  const std::string green = "\U0001F7E2 ", red = "\U0001F534 ", white = "\u26AA ";
  // The name from the service wins over the stored one, and a unit with neither shows the last
  // four characters of its key: tv_alpha0001 gives …0001.
  struct Case {
    const char* what;
    TrayUnit unit;
    std::optional<ConnectionStatus> status;
    std::string title, state, error;
  } cases[] = {
      {"connected, named by the service", unit("Stará"), status(true, "", false, "Firma"),
       green + "Firma", "Připojeno od " + kAt, "Bez chyby"},
      {"first attempt, no name yet", unit(), status(false), red + "…0001", "Připojování od " + kAt,
       "Bez chyby"},
      {"refused", unit("Firma"), status(false, "Neplatný API klíč", true), red + "Firma",
       "Odmítnuto službou od " + kAt, "Chyba: Neplatný API klíč"},
      {"dropped", unit("Firma"), status(false, "Spojení přerušeno"), red + "Firma",
       "Odpojeno od " + kAt, "Chyba: Spojení přerušeno"},
      {"paused", unit("Firma", false), std::nullopt, white + "Firma", "Pozastaveno", "Bez chyby"},
      {"enabled, no connection yet", unit("Firma"), std::nullopt, red + "Firma", "Nepřipojeno",
       "Bez chyby"},
      {"a key for another Windows user",
       {"dpapi:AQAA", "", true, false},
       std::nullopt,
       red + "API klíč nelze přečíst",
       "API klíč nelze v tomto účtu Windows přečíst",
       "Bez chyby"},
      {"a peer's text stays on its line", unit("Řádek\nDruhý"), status(false, "chyba\x1b[31m"),
       red + "Řádek\\nDruhý", "Odpojeno od " + kAt, "Chyba: chyba\\x1b[31m"},
      {"a peer's text keeps its direction", unit("Alfa\u202Eafla"),
       status(false, "chyba\u2028\u2067podvrh"), red + "Alfa\\u202eafla", "Odpojeno od " + kAt,
       "Chyba: chyba\\u2028\\u2067podvrh"},
  };
  for (const Case& c : cases) {
    // A null pointer stands for a unit with no connection; otherwise it points into the case,
    // which outlives the call.
    const ConnectionStatus* connection = c.status ? &*c.status : nullptr;
    UnitView view = unitViewFor(c.unit, connection, std::nullopt, kLocalNow);
    EXPECT_EQ(view.title, c.title) << c.what;
    EXPECT_EQ(view.state, c.state) << c.what;
    EXPECT_EQ(view.error, c.error) << c.what;
    EXPECT_EQ(view.lastImport, "Zatím žádný import") << c.what;
    EXPECT_EQ(view.paused, !c.unit.enabled) << c.what;
  }
}

TEST(UnitView, ShowsTheLastImportOrItsFailure) {
  ConnectionStatus up = status(true, "", false, "Firma");
  ImportOutcome imported{kSince, true, "250100001", "", "r1", 1};
  ImportOutcome numberless{kSince, true, "", "", "r2", 2};
  ImportOutcome failed{kSince, false, "", "Doklad již existuje", "r3", 3};
  EXPECT_EQ(unitViewFor(unit(), &up, imported, kLocalNow).lastImport,
            "Poslední import: " + kAt + ", doklad 250100001");
  // Without a document number the text ends after the time, with no dangling comma.
  EXPECT_EQ(unitViewFor(unit(), &up, numberless, kLocalNow).lastImport, "Poslední import: " + kAt);
  EXPECT_EQ(unitViewFor(unit(), &up, failed, kLocalNow).lastImport,
            "Poslední import selhal: " + kAt + ", Doklad již existuje");
  // Kept while the unit is paused.
  EXPECT_EQ(unitViewFor(unit("Firma", false), nullptr, imported, kLocalNow).lastImport,
            "Poslední import: " + kAt + ", doklad 250100001");
}

TEST(UnitView, LongTextsAreCutAfterAWholeCharacter) {
  ConnectionStatus down = status(false, std::string(200, 'e') + "ž");
  UnitView view = unitViewFor(unit(std::string(70, 'n') + "č"), &down, std::nullopt, kLocalNow);
  EXPECT_EQ(view.label, std::string(60, 'n') + "…");
  // The prefix counts towards the length: 7 characters of "Chyba: " and 93 of the error make 100,
  // and the ellipsis comes on top.
  EXPECT_EQ(view.error, "Chyba: " + std::string(93, 'e') + "…");
  // The limit counts characters, not bytes: these four take six bytes in UTF-8, and a cut at byte
  // 4 would lose the ť. The next text has exactly three characters and stays whole, without an
  // ellipsis.
  EXPECT_EQ(shownText("žluťoučký", 4), "žluť…");
  EXPECT_EQ(shownText("kůň", 3), "kůň");
}

TEST(UnitView, OneLineForTheStateLines) {
  UnitView view{"Firma",     "\U0001F7E2 Firma",   "Připojeno od 9:05",
                "Bez chyby", "Zatím žádný import", false};
  // The line starts with the title, which has the coloured mark, and leaves out the bare label.
  EXPECT_EQ(unitViewLine(view),
            "\U0001F7E2 Firma | Připojeno od 9:05 | Bez chyby | Zatím žádný import");
}

TEST(WallClock, AMomentIsItsTimeOfDayTodayAndAlsoItsDateOtherwise) {
  LocalTime now{2025, 5, 3, 14, 7};
  EXPECT_EQ(momentText(LocalTime{2025, 5, 3, 9, 5}, now), "9:05");
  EXPECT_EQ(momentText(LocalTime{2025, 5, 3, 0, 0}, now), "0:00");
  // Just 14 hours and 8 minutes before `now`, yet dated: the calendar day decides, not the time
  // elapsed.
  EXPECT_EQ(momentText(LocalTime{2025, 5, 2, 23, 59}, now), "2. 5. 2025 23:59");
  EXPECT_EQ(momentText(LocalTime{2024, 12, 31, 8, 30}, now), "31. 12. 2024 8:30");
  LocalTime local = toLocalTime(std::chrono::system_clock::now());
  // This reads the real clock, so just the ranges can be checked.
  EXPECT_GE(local.year, 2024);
  EXPECT_TRUE(local.month >= 1 && local.month <= 12 && local.day >= 1 && local.day <= 31);
}

}  // namespace
}  // namespace torvak
