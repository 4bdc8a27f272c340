/*
 * Calls runEntry with argument lists and faked hooks, then checks the exit code, printed text,
 * message boxes, hooks called and settings file left behind. The fixture's run() builds hooks that
 * append to events, so the path a start takes can be read from that list in order. Each test has
 * its own settings and runtime folders, but the instance guard, configMu and globalConfig belong
 * to the whole process. A test that takes the guard with CheckSingleInstance therefore releases it
 * before expecting a run to get past it.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/single_instance.h"
#include "app/unit_addition.h"
#include "common/mutex.h"
#include "settings/config.h"
#include "settings/config_json.h"
#include "settings/key_protection.h"
#include "shell/message_box.h"
#include "test_support.h"

namespace torvak {
namespace {

using testing::ShownMessage;

// Boxes are compared whole, with title, text and flags, so a changed word or icon flag fails the
// test.
const ShownMessage kAdded{"TORVAK Agent", "API klíč byl přidán.", kMessageInformation};
const ShownMessage kDuplicate{"TORVAK Agent", "Tento API klíč je již přidán.", kMessageInformation};
const ShownMessage kInvalid{"TORVAK Agent - Chyba",
                            "Neplatný API klíč.\n\nAPI klíč musí začínat 'tv_'", kMessageError};
const ShownMessage kRunning{"TORVAK Agent",
                            "TORVAK Agent již běží.\n\nNajdete ho v system tray (ikona u hodin "
                            "vpravo dole).",
                            kMessageInformation};

// The help is compared character for character, including the version and the two closing line
// breaks, so a new option or version has to be entered here too.
const char kHelp[] =
    "TORVAK Agent v1.5.0\n\nPoužití:\n"
    "  torvak-agent                  Spustí agenta\n"
    "  torvak-agent <api_key>        Přidá API klíč a spustí agenta\n"
    "  torvak-agent --add <api_key>  Přidá API klíč a spustí agenta\n"
    "  torvak-agent --diagnose       Ověří nastavení a spojení se službou\n"
    "  torvak-agent --status         Vypíše stav běžícího agenta a jeho jednotek\n"
    "                                (kód 0: vše připojeno, 1: některá jednotka ne,\n"
    "                                3: agent neběží)\n"
    "  torvak-agent --version        Zobrazí verzi\n"
    "  torvak-agent --help           Zobrazí tuto nápovědu\n"
    "\nSlužba Windows (běží i bez přihlášeného uživatele; příkazy chtějí práva správce):\n"
    "  torvak-agent --install-service    Nainstaluje (nebo upraví) a spustí službu\n"
    "  torvak-agent --uninstall-service  Zastaví a odebere službu\n"
    "  torvak-agent --start-service      Spustí službu\n"
    "  torvak-agent --stop-service       Zastaví službu a počká na její konec\n"
    "  torvak-agent --move-units-to-service\n"
    "                                    Předá službě účetní jednotky tohoto uživatele\n"
    "\nFunkce:\n"
    "  - Podporuje více účetních jednotek (více API klíčů)\n"
    "  - Kliknutím na ikonu v system tray můžete přidat další API klíče\n"
    "  - API klíč získáte v TORVAK aplikaci: Nastavení → TORVAK Agent\n\n";

// One run of the entry in a settings folder and runtime folder of its own.
class EntryTest : public ::testing::Test {
 protected:
  // Puts the program name in front, so tests list only the arguments a user would type. The fake
  // hooks return fixed codes, such as 7 for the service options, which lets a test see that the
  // entry hands a hook's code on unchanged.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "torvak-agent");
    EntryHooks hooks{desktop,
                     [this](std::string_view text) { printed += text; },
                     [this] {
                       ++prompts;
                       // The question for a first key has to come before the agent runs; a prompt
                       // directly after "agent" fails here in whichever test caused it.
                       EXPECT_TRUE(events.empty() || events.back() != "agent");
                       events.push_back("prompt");
                     },
                     [this] {
                       ++agentRuns;
                       events.push_back("agent");
                     },
                     std::chrono::milliseconds(150),
                     [this] {
                       events.push_back("diagnose");
                       return 0;
                     },
                     [this] {
                       events.push_back("status");
                       // The help text gives 3 as the code for an agent that is not running, and
                       // scripts rely on it reaching them unchanged.
                       return 3;
                     },
                     [this](std::string_view option) {
                       events.push_back("service " + std::string(option));
                       return 7;
                     },
                     [this](std::string_view key, Desktop& shownOn) -> std::optional<int> {
                       // An absent value means that no service took the key, and the entry goes on
                       // to store it for the user. A value is the exit code and ends the run.
                       if (!serviceInstalled) return std::nullopt;
                       events.push_back("to the service " + std::string(key));
                       // The box goes to the desktop handed in, not to the fixture's own. That is
                       // how the entry can turn it into a printed line under --quiet.
                       shownOn.showMessage("TORVAK Agent", "API klíč byl přidán.", 64);
                       return 0;
                     },
                     [this] {
                       events.push_back("move units");
                       return 3;
                     }};
    return runEntry(args, hooks);
  }

  // Reads the keys back from the file and not from globalConfig, so it shows what was really
  // saved. A missing file and a file without units both give an empty list; tests that care about
  // the difference compare the file with nullopt.
  std::vector<std::string> storedKeys() {
    std::optional<std::string> content = testing::readFile(home.settingsPath());
    if (!content) return {};
    Result<Config> config = decodeConfig(*content);
    EXPECT_TRUE(config.ok());
    std::vector<std::string> keys;
    for (const UnitConfig& unit : config.value().Units) {
      // The file holds keys in protected form, so they are unprotected before being compared with
      // what was typed.
      keys.push_back(unprotectAPIKey(unit.APIKey).value());
      EXPECT_TRUE(unit.Enabled);
    }
    return keys;
  }

  // Saves a record of its own, bypassing the entry and leaving globalConfig as it was. A run sees
  // these keys only by reading the file.
  void storeKeys(std::vector<std::string> keys) {
    Config config;
    for (const auto& key : keys) config.AddUnit(key);
    MutexLock lock(configMu);
    ASSERT_TRUE(SaveConfig(config).ok());
  }

  // A folder where the settings file belongs: no system reads it as a file, as Windows reads
  // no file that another program holds open without sharing.
  void makeSettingsUnreadable() { testing::writeFile(home.settingsPath() + "/keep", "x"); }

  // The path as the agent works it out, for comparing with texts that quote it;
  // home.settingsPath() serves the tests' own reading and writing.
  std::string settingsPath() { return getConfigPath().value(); }

  testing::ScopedSettingsHome home;
  testing::TempDir runtime;
  // Takes its value from runtime, so it has to stay declared after it: members are built in the
  // order they are declared.
  testing::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path()};
  testing::FakeDesktop desktop;
  std::string printed;
  int prompts = 0;
  int agentRuns = 0;
  // Hooks in the order they were called. Printing is not recorded, nor is a key offered while no
  // service is installed.
  std::vector<std::string> events;
  bool serviceInstalled = false;  // what addToService finds
};

// The guard is held during both runs. Had the entry looked at it first, --status would have ended
// with the box and code 0 instead of the hook's 3.
TEST_F(EntryTest, DiagnoseAndStatusRunBesideARunningAgentAndGiveTheirOwnCode) {
  ASSERT_TRUE(CheckSingleInstance());  // the running agent, as far as the entry can tell
  EXPECT_EQ(run({"--status"}), 3);
  EXPECT_EQ(run({"--diagnose"}), 0);
  ReleaseSingleInstance();
  EXPECT_EQ(events, (std::vector<std::string>{"status", "diagnose"}));
  EXPECT_TRUE(desktop.messages.empty()) << "no box that an agent already runs";
  EXPECT_EQ(testing::readFile(home.settingsPath()), std::nullopt);
}

// The service holds the guard: a key for it, and a user's units, go to it over its channel.
TEST_F(EntryTest, KeysAndUnitsGoToAnInstalledServiceBeforeTheGuard) {
  ASSERT_TRUE(CheckSingleInstance());  // the service, running
  serviceInstalled = true;
  EXPECT_EQ(run({"--add", "tv_service01", "--quiet"}), 0);
  EXPECT_EQ(run({"--move-units-to-service"}), 3);
  ReleaseSingleInstance();
  EXPECT_EQ(events, (std::vector<std::string>{"to the service tv_service01", "move units"}));
  EXPECT_EQ(printed, "TORVAK Agent: API klíč byl přidán.\n") << "--quiet: a line, no box";
  EXPECT_TRUE(desktop.messages.empty());

  events.clear();
  // The guard is free by now, so with the hook declining the key the run reaches the user's own
  // settings file.
  serviceInstalled = false;
  EXPECT_EQ(run({"--add", "tv_myown0001"}), 0);
  EXPECT_EQ(storedKeys(), std::vector<std::string>{"tv_myown0001"}) << "no service: this user's";
  EXPECT_EQ(events, std::vector<std::string>{}) << "--add ends without running the agent";
}

// The long and short spellings must give the same text, and arguments after -h do not matter. A
// missing key after --add is answered with a usage line and code 0, unlike a key that is present
// but invalid, which gives a box and code 1.
TEST_F(EntryTest, PrintsHelpVersionAndUsageAndEnds) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, kHelp},
      {{"-h", "ignored"}, kHelp},
      {{"--version"}, "TORVAK Agent v1.5.0\n"},
      {{"-v"}, "TORVAK Agent v1.5.0\n"},
      {{"--add"}, "Chybí API klíč. Použití: torvak-agent --add tv_xxxxx\n"},
      {{"-a"}, "Chybí API klíč. Použití: torvak-agent --add tv_xxxxx\n"},
  };
  for (const auto& [args, expected] : cases) {
    // The print hook appends, so the text of the case before has to go first.
    printed.clear();
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(printed, expected) << args[0];
  }
  EXPECT_TRUE(desktop.messages.empty());
  // Both counters only ever grow, so a sum of 0 means that neither hook ran.
  EXPECT_EQ(agentRuns + prompts, 0);
  EXPECT_EQ(testing::readFile(home.settingsPath()), std::nullopt);
}

// The blanks around the key include a tab, a line break and U+00A0, the no-break space that often
// comes along with copied text. It is two bytes in UTF-8, so trimming byte by byte for ASCII
// blanks would leave it in the key.
TEST_F(EntryTest, AddStoresTheTrimmedKeyAndEnds) {
  EXPECT_EQ(run({"--add", " \ttv_1234567\u00A0\n"}), 0);
  EXPECT_EQ(desktop.messages, std::vector{kAdded});
  EXPECT_EQ(storedKeys(), std::vector<std::string>{"tv_1234567"});
  EXPECT_EQ(agentRuns + prompts, 0);

  // Arguments after the key are ignored, and a new unit goes behind the ones already stored.
  EXPECT_EQ(run({"-a", "tv_7654321", "extra"}), 0);
  EXPECT_EQ(storedKeys(), (std::vector<std::string>{"tv_1234567", "tv_7654321"}));
}

// The trailing blank shows that the key is trimmed before it is looked up among the units. A known
// key still counts as success, with code 0.
TEST_F(EntryTest, AddOfAKnownKeyChangesNothing) {
  storeKeys({"tv_1234567"});
  std::optional<std::string> before = testing::readFile(home.settingsPath());
  EXPECT_EQ(run({"--add", "tv_1234567 "}), 0);
  EXPECT_EQ(desktop.messages, std::vector{kDuplicate});
  EXPECT_EQ(testing::readFile(home.settingsPath()), before);
}

// A valid key starts with lower-case "tv_" and has at least 10 bytes: "tv_123456" has 9 and is
// refused, while "tv_1234567" has 10 and passes elsewhere. A bare argument starting with "tv_" is
// taken as an attempt to add a key even when too short, so "tv_" alone ends with an error instead
// of being ignored.
TEST_F(EntryTest, RejectedKeysEndWithExitCodeOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"--add", "tv_123456"},  // 9 bytes
      {"--add", "xx_1234567"},
      {"--add", "TV_1234567"},
      {"--add", "   "},
      {"tv_123"},  // a bare key that is too short
      {"tv_"},
  };
  for (const auto& args : cases) {
    desktop.messages.clear();
    EXPECT_EQ(run(args), 1) << args.back();
    EXPECT_EQ(desktop.messages, std::vector{kInvalid}) << args.back();
  }
  EXPECT_EQ(agentRuns + prompts, 0);
  EXPECT_EQ(testing::readFile(home.settingsPath()), std::nullopt);
}

// Unlike --add, a bare key lets the run go on to the agent. The prompt is skipped because the key
// just stored is already a unit by then.
TEST_F(EntryTest, BareKeyIsAddedAndTheAgentRunsWithoutAPrompt) {
  EXPECT_EQ(run({"tv_1234567"}), 0);
  EXPECT_EQ(desktop.messages, std::vector{kAdded});
  EXPECT_EQ(storedKeys(), std::vector<std::string>{"tv_1234567"});
  EXPECT_EQ(events, std::vector<std::string>{"agent"});
}

// Only the first argument is looked at: the valid key in second place is not stored, or there
// would be a box and the next round would run without a prompt. The prefix is tested on the
// argument as given, so " tv_1234567" with its leading blank is no bare key.
TEST_F(EntryTest, OtherArgumentsAreIgnored) {
  for (std::string arg : {"-x", "/S", "--HELP", "--Add", " tv_1234567", "TV_1234567", ""}) {
    events.clear();
    EXPECT_EQ(run({arg, "tv_1234567"}), 0) << arg;
    EXPECT_EQ(events, (std::vector<std::string>{"prompt", "agent"})) << arg;
  }
  EXPECT_TRUE(desktop.messages.empty());
  EXPECT_TRUE(printed.empty());
}

TEST_F(EntryTest, PromptsOnlyWithoutUnits) {
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"prompt", "agent"}));

  events.clear();
  // The fake prompt stores nothing, so the unit has to be put into the file by hand before the
  // second run.
  storeKeys({"tv_1234567"});
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(events, std::vector<std::string>{"agent"});
}

// Each argument is a run of its own, which makes four boxes. Even --version and --help print
// nothing while the guard is held, and the code stays 0.
TEST_F(EntryTest, AnotherRunningAgentOnlyGetsTheBox) {
  ASSERT_TRUE(CheckSingleInstance());  // stands for the agent already running
  for (std::string arg : {"--version", "--add", "tv_1234567", "--help"}) {
    EXPECT_EQ(run({arg}), 0) << arg;
  }
  ReleaseSingleInstance();
  EXPECT_EQ(desktop.messages, std::vector(4, kRunning));
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(agentRuns + prompts, 0);
  EXPECT_EQ(testing::readFile(home.settingsPath()), std::nullopt);

  EXPECT_EQ(run({"--version"}), 0) << "the guard is free again";
  EXPECT_EQ(printed, "TORVAK Agent v1.5.0\n");
}

// The service takes the guard itself, and the installer registers and stops it while the
// user's agent may run: neither the guard nor the settings come first.
TEST_F(EntryTest, ServiceOptionsGoToTheServiceBeforeTheGuardAndGiveItsExitCode) {
  ASSERT_TRUE(CheckSingleInstance());  // stands for the agent already running
  const std::vector<std::string> options = {"--service", "--install-service", "--uninstall-service",
                                            "--start-service", "--stop-service"};
  for (const std::string& option : options) EXPECT_EQ(run({option}), 7) << option;
  ReleaseSingleInstance();
  std::vector<std::string> expected;
  for (const std::string& option : options) expected.push_back("service " + option);
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(desktop.messages.empty());
  EXPECT_TRUE(printed.empty());

  events.clear();
  // Service options must match as whole words: "--services" begins with "--service" and still
  // counts as an unknown argument.
  EXPECT_EQ(run({"--services"}), 0) << "not one of them: the agent runs";
  EXPECT_EQ(events, (std::vector<std::string>{"prompt", "agent"}));
}

// For installers and scripts: every outcome a line on standard output and in the exit code,
// never a box that would wait for someone.
TEST_F(EntryTest, QuietAddPrintsEachOutcomeInsteadOfABox) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // The cases build on each other in one settings folder: the first stores the key, the second
  // finds it there. A line is the box's title, a colon and its text. Line breaks inside the text
  // are printed as a backslash and an n, so one outcome stays on one line for a script to read.
  const Case cases[] = {
      {{"--add", " tv_1234567", "--quiet"}, 0, "TORVAK Agent: API klíč byl přidán.\n"},
      {{"-a", "tv_1234567", "--quiet"}, 0, "TORVAK Agent: Tento API klíč je již přidán.\n"},
      {{"--add", "xx_1234567", "--quiet", "ignored"},
       1,
       "TORVAK Agent - Chyba: Neplatný API klíč.\\n\\nAPI klíč musí začínat 'tv_'\n"},
  };
  for (const Case& c : cases) {
    printed.clear();
    EXPECT_EQ(run(c.args), c.code) << c.args[1];
    EXPECT_EQ(printed, c.line) << c.args[1];
  }
  EXPECT_TRUE(desktop.messages.empty());
  EXPECT_EQ(storedKeys(), std::vector<std::string>{"tv_1234567"});
  EXPECT_EQ(agentRuns + prompts, 0);

  printed.clear();
  EXPECT_EQ(run({"--add", "tv_7654321", "--QUIET"}), 0) << "only --quiet, as it is, is quiet";
  EXPECT_EQ(desktop.messages, std::vector{kAdded});
  EXPECT_TRUE(printed.empty());
}

// Without --quiet this situation gives code 0 and a box. Here the code is 1, because a script has
// to learn that its key was not stored.
TEST_F(EntryTest, QuietAddBesideARunningAgentFailsWithoutABox) {
  ASSERT_TRUE(CheckSingleInstance());  // stands for the agent already running
  EXPECT_EQ(run({"--add", "tv_1234567", "--quiet"}), 1);
  ReleaseSingleInstance();
  EXPECT_TRUE(desktop.messages.empty());
  EXPECT_EQ(printed,
            "TORVAK Agent: TORVAK Agent již běží.\\n\\nNajdete ho v system tray (ikona u hodin "
            "vpravo dole).\n");
  EXPECT_EQ(testing::readFile(home.settingsPath()), std::nullopt);
}

TEST_F(EntryTest, UnsavableKeyEndsWithExitCodeOne) {
  // The settings folder cannot be made: its parent is a file.
  testing::writeFile(home.dir().file("not-a-folder"), "x");
  testing::ScopedEnv appData("APPDATA", home.dir().file("not-a-folder"));
  EXPECT_EQ(run({"--add", "tv_1234567"}), 1);
  ASSERT_EQ(desktop.messages.size(), 1u);
  EXPECT_EQ(desktop.messages[0].title, "TORVAK Agent - Chyba");
  EXPECT_TRUE(desktop.messages[0].text.starts_with("Chyba při ukládání konfigurace: "))
      << desktop.messages[0].text;
  // What follows the prefix is the system's reason, which differs between platforms, so the test
  // only asks that there is one.
  EXPECT_GT(desktop.messages[0].text.size(),
            std::string("Chyba při ukládání konfigurace: ").size());
  EXPECT_EQ(desktop.messages[0].flags, kMessageError);
}

TEST_F(EntryTest, BrokenSettingsFallBackSilentlyAndAreKept) {
  testing::writeFile(home.settingsPath(), "{\"units\": [ broken");
  EXPECT_EQ(run({}), 0);
  EXPECT_TRUE(desktop.messages.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"prompt", "agent"})) << "the fallback has no units";
  {
    MutexLock lock(configMu);
    EXPECT_EQ(globalConfig.ServerURL, DefaultServerURL);
    EXPECT_FALSE(globalConfig.ShowNotify);
  }

  // Writing here would overwrite the first broken file if the run above had left it in place.
  // Three files at the end therefore show that each one was set aside: two broken ones and the new
  // record.
  testing::writeFile(home.settingsPath(), "not json");
  EXPECT_EQ(run({"--add", "tv_1234567"}), 0);
  Result<Config> stored = decodeConfig(testing::readFile(home.settingsPath()).value());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value().Units.size(), 1u);
  EXPECT_FALSE(stored.value().ShowNotify);
  EXPECT_EQ(testing::listFolder(home.settingsFolder()).size(), 3u)
      << "both broken files were kept beside the new one";
}

// The reason given for a refused save. It starts in lower case because the box puts it after its
// own "Chyba při ukládání konfigurace: ".
std::string refusalText(const std::string& path) {
  return "soubor nastavení " + path +
         " se při spuštění agenta nepodařilo přečíst, proto ho agent až do restartu nezmění.";
}

// Unreadable differs from broken: the file may still hold good units. So it is not moved aside,
// the user is not asked for a first key, and this run may not write over it.
TEST_F(EntryTest, UnreadableSettingsAreReportedAndTheRunGoesOnWithoutUnitsOrQuestion) {
  makeSettingsUnreadable();
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(events, std::vector<std::string>{"agent"}) << "the user has units: no first key";
  ASSERT_EQ(desktop.messages.size(), 1u);
  const ShownMessage& box = desktop.messages[0];
  EXPECT_EQ(box.title, "TORVAK Agent - Chyba");
  EXPECT_EQ(box.flags, kMessageError);
  std::string head = "Soubor nastavení se nepodařilo přečíst:\n" + settingsPath() + "\n\n";
  EXPECT_TRUE(box.text.starts_with(head)) << box.text;
  EXPECT_TRUE(box.text.ends_with(
      "\n\nAgent běží bez účetních jednotek a tento soubor až do restartu nezmění. Jakmile bude "
      "soubor opět dostupný, ukončete agenta a spusťte ho znovu."))
      << box.text;
  // The search starts behind the head, which already names the path, so it has to find a second
  // mention in the reason that follows.
  EXPECT_NE(box.text.find(settingsPath(), head.size()), std::string::npos) << "the system's reason";
  {
    MutexLock lock(configMu);
    EXPECT_TRUE(globalConfig.Units.empty());
    EXPECT_EQ(globalConfig.ServerURL, DefaultServerURL);
  }
  EXPECT_EQ(testing::listFolder(home.settingsFolder()),
            std::vector<std::string>{"agent-config.json"})
      << "nothing is moved aside";

  // For the rest of the run nothing is saved, even once the file could be read and written.
  std::string path = home.settingsPath();
  // Removes the folder so that a normal file can take the name. The path goes through u8string
  // because a plain std::string would be read in the platform's narrow encoding on Windows.
  std::filesystem::remove_all(std::filesystem::path(std::u8string(path.begin(), path.end())));
  // This save works because storeKeys uses a fresh record. The refusal belongs to globalConfig,
  // which addUnitAndSave uses below, so the file keeps only tv_1111111.
  storeKeys({"tv_1111111"});
  std::optional<std::string> stored = testing::readFile(home.settingsPath());
  AddResult added = addUnitAndSave("tv_7654321");
  EXPECT_EQ(added.outcome, AddOutcome::SaveFailed);
  EXPECT_EQ(added.saveError, refusalText(settingsPath()));
  EXPECT_EQ(testing::readFile(home.settingsPath()), stored);
}

// Only the refusal is shown, not the report about the unreadable file as well: that one speaks of
// an agent running without units, and here none runs.
TEST_F(EntryTest, KeyForUnreadableSettingsIsRefusedWithTheReason) {
  makeSettingsUnreadable();
  EXPECT_EQ(run({"--add", "tv_1234567"}), 1);
  const ShownMessage refused{"TORVAK Agent - Chyba",
                             "Chyba při ukládání konfigurace: " + refusalText(settingsPath()),
                             kMessageError};
  EXPECT_EQ(desktop.messages, std::vector{refused});
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(printed, "TORVAK Agent v1.5.0\n");
  EXPECT_EQ(desktop.messages.size(), 1u) << "the agent does not run: nothing to tell";
  EXPECT_EQ(agentRuns + prompts, 0);
  // The folder standing in for the file still has its content under its old name, so nothing
  // replaced it or moved it away.
  EXPECT_EQ(testing::readFile(home.settingsPath() + "/keep"), "x");
  EXPECT_EQ(testing::listFolder(home.settingsFolder()),
            std::vector<std::string>{"agent-config.json"});
}

}  // namespace
}  // namespace torvak
