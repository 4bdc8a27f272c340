/*
 * Checks what the tray tells about the connections: the colour of the icon, the tooltip and the
 * status line of the menu, and the text added to that line while settings are unsaved. Both tests
 * are tables whose rows go through one pure call and are compared whole. The counts and the
 * statuses are separate arguments, so some rows let them disagree on purpose.
 */
#include "shell/tray_status.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

// Fills the status by position, so the order here has to follow the fields of ConnectionStatus;
// the first two values are the same for every row.
ConnectionStatus unit(std::string name, bool connected, std::string error = "") {
  return {"tv_key", 1, std::move(name), connected, std::move(error)};
}

TEST(TrayStatus, ShowsTheConnectionsAsTheUserSeesThem) {
  const std::string prefix = "TORVAK Agent - ";
  struct Case {
    const char* what;
    // The counts decide the colour and the tooltip: 2 of 3 is orange, 2 of 2 green, 0 of 3 red.
    // With a total of 1 and one status, the menu line comes from that status, so 0 of 1 with a
    // connected Firma gives a red icon but a green dot. Without a status it falls back to the
    // counts, as in 1/1.
    int connected, total;
    std::vector<ConnectionStatus> statuses;
    TrayView view;
  } cases[] = {
      {"no unit", 0, 0, {}, {TrayColour::Red, prefix + "Žádné jednotky", "Žádné jednotky"}},
      {"one connected",
       1,
       1,
       {unit("Firma", true)},
       {TrayColour::Green, prefix + "Připojeno: Firma", "\U0001F7E2 Firma"}},
      {"one connected, no name",
       1,
       1,
       {unit("", true)},
       {TrayColour::Green, prefix + "Připojeno: ", "\U0001F7E2 Připojování..."}},
      {"one down with an error",
       0,
       1,
       {unit("Firma", false, "Spojení přerušeno")},
       {TrayColour::Red, prefix + "Odpojeno", "\U0001F534 Spojení přerušeno"}},
      {"first attempt running",
       0,
       1,
       {unit("", false)},
       {TrayColour::Red, prefix + "Odpojeno", "\U0001F534 Připojování..."}},
      {"two of three",
       2,
       3,
       {unit("A", true), unit("B", true), unit("C", false)},
       {TrayColour::Orange, prefix + "Připojeno: 2/3 jednotek", "2/3 jednotek připojeno"}},
      {"none of three",
       0,
       3,
       {unit("A", false), unit("B", false), unit("C", false)},
       {TrayColour::Red, prefix + "Odpojeno", "0/3 jednotek připojeno"}},
      {"two of two",
       2,
       2,
       {unit("A", true), unit("B", true)},
       {TrayColour::Green, prefix + "Připojeno: 2/2 jednotek", "2/2 jednotek připojeno"}},
      // Counts that disagree with the statuses are taken as they are.
      {"one unit, snapshot empty",
       1,
       1,
       {},
       {TrayColour::Green, prefix + "Připojeno: 1/1 jednotek", "1/1 jednotek připojeno"}},
      // Texts from others never reorder the tooltip or the menu, nor start a line in them.
      {"a peer's name",
       1,
       1,
       {unit("Alfa\u202E[cimrof]\u2028x", true)},
       {TrayColour::Green, prefix + "Připojeno: Alfa\\u202e[cimrof]\\u2028x",
        "\U0001F7E2 Alfa\\u202e[cimrof]\\u2028x"}},
      {"a peer's error",
       0,
       1,
       {unit("Alfa", false, "chyba\u2066\n\u2029x")},
       {TrayColour::Red, prefix + "Odpojeno", "\U0001F534 chyba\\u2066\\n\\u2029x"}},
      {"counted down, snapshot up",
       0,
       1,
       {unit("Firma", true)},
       {TrayColour::Red, prefix + "Odpojeno", "\U0001F7E2 Firma"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trayViewFor(c.connected, c.total, c.statuses), c.view) << c.what;
  }
}

// The system's reason after the news, without the call and the path before it; a text of
// another form stands whole.
TEST(TrayStatus, SettingsNotSavedYetFollowTheStatusWithTheSystemsReason) {
  // The reason starts after a colon followed by a space, so the colon of a drive letter does not
  // end the path. A text without such a colon, like the last row's, is kept whole, and an empty
  // one leaves the status line unchanged.
  const std::string news = " – Změny nastavení zatím nejsou uloženy (agent to zkusí znovu): ";
  struct Case {
    const char* failure;
    std::string line;
  } cases[] = {
      {"", "\U0001F7E2 Firma"},
      {"MoveFileExW C:\\Users\\jan\\AppData\\Roaming\\TORVAK\\agent-config.json: Proces "
       "nemůže získat přístup k souboru, neboť jej používá jiný proces.",
       "\U0001F7E2 Firma" + news +
           "Proces nemůže získat přístup k souboru, neboť jej používá jiný proces."},
      {"rename /home/jan/.config/TORVAK/agent-config.json: Is a directory",
       "\U0001F7E2 Firma" + news + "Is a directory"},
      {"CryptProtectData failed", "\U0001F7E2 Firma" + news + "CryptProtectData failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withUnsavedSettings("\U0001F7E2 Firma", c.failure), c.line) << c.failure;
  }
}

}  // namespace
}  // namespace torvak
