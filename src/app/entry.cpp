#include "app/entry.h"

#include "app/add_key.h"
#include "app/quiet_desktop.h"
#include "app/service.h"
#include "app/service_units.h"
#include "app/single_instance.h"
#include "common/app_info.h"
#include "common/mutex.h"
#include "settings/config.h"
#include "shell/message_box.h"

namespace torvak {

namespace {

constexpr std::string_view kAlreadyRunning =
    "TORVAK Agent již běží.\n\nNajdete ho v system tray (ikona u hodin vpravo dole).";

// Follows the version line ("%s v%s\n").
constexpr std::string_view kHelpBody =
    "\nPoužití:\n"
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

// Releases the guard on every way out of the entry, unwinding included.
struct GuardRelease {
  GuardRelease() = default;
  GuardRelease(const GuardRelease&) = delete;
  GuardRelease& operator=(const GuardRelease&) = delete;
  ~GuardRelease() { ReleaseSingleInstance(); }
};

// What the entry uses when the settings cannot be loaded: like a new file's record, but with
// ShowNotify false.
Config fallbackConfig() {
  Config config;
  config.ServerURL = std::string(DefaultServerURL);
  return config;
}

// The user still has units in a file we could not read: the run must not replace it with
// what little it knows, whoever asks for a save.
Config standInFor(const std::string& path) {
  Config config = fallbackConfig();
  config.SaveRefusal = "soubor nastavení " + path +
                       " se při spuštění agenta nepodařilo přečíst, proto ho agent až do "
                       "restartu nezmění.";
  return config;
}

std::string unreadableText(const LoadedConfig& loaded) {
  return "Soubor nastavení se nepodařilo přečíst:\n" + loaded.path + "\n\n" + loaded.error.text +
         "\n\nAgent běží bez účetních jednotek a tento soubor až do restartu nezmění. Jakmile "
         "bude soubor opět dostupný, ukončete agenta a spusťte ho znovu.";
}

}  // namespace

std::string loadGlobalConfig(Clock::duration patience) {
  LoadedConfig loaded = LoadConfig(patience);
  MutexLock lock(configMu);
  if (loaded.ok()) {
    globalConfig = std::move(loaded.config);
    return {};
  }
  if (loaded.failure != LoadFailure::Unreadable) {
    globalConfig = fallbackConfig();
    return {};
  }
  globalConfig = standInFor(loaded.path);
  return unreadableText(loaded);
}

namespace {

std::string versionLine() {
  return std::string(AppName) + " v" + std::string(Version) + "\n";
}

std::string helpText() {
  return versionLine() + std::string(kHelpBody);
}

std::string usageLine() {
  return "Chybí API klíč. Použití: torvak-agent --add " + std::string(kKeyPrefix) + "xxxxx\n";
}

bool isBareKey(std::string_view arg) {
  return arg.size() >= 3 && arg.starts_with(kKeyPrefix);
}

// "--add KEY --quiet", for installers and scripts: the outcome is in lines on standard output
// and in the exit code.
bool isQuietAdd(const std::vector<std::string>& args) {
  return args.size() > 3 && (args[1] == "--add" || args[1] == "-a") && args[3] == "--quiet";
}

}  // namespace

int runEntry(const std::vector<std::string>& args, const EntryHooks& hooks) {
  if (args.size() > 1 && args[1] == "--diagnose" && hooks.diagnose) return hooks.diagnose();
  if (args.size() > 1 && args[1] == "--status" && hooks.status) return hooks.status();
  if (args.size() > 1 && isServiceOption(args[1]) && hooks.service) return hooks.service(args[1]);
  if (args.size() > 1 && args[1] == kMoveUnitsOption && hooks.moveUnitsToService) {
    return hooks.moveUnitsToService();
  }
  QuietDesktop quietDesktop(hooks.print);
  bool quiet = isQuietAdd(args);
  Desktop& addDesktop = quiet ? static_cast<Desktop&>(quietDesktop) : hooks.desktop;
  if (args.size() > 2 && (args[1] == "--add" || args[1] == "-a") && hooks.addToService) {
    if (std::optional<int> code = hooks.addToService(args[2], addDesktop)) return *code;
  }
  if (!CheckSingleInstance()) {
    addDesktop.showMessage(AppName, kAlreadyRunning, kMessageInformation);
    return quiet ? 1 : 0;  // a quiet caller learns that its key was not added
  }
  GuardRelease guardRelease;
  std::string unreadableSettings = loadGlobalConfig(hooks.settingsPatience);

  std::string_view first = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  if (first == "--add" || first == "-a") {
    if (args.size() < 3) {
      hooks.print(usageLine());
      return 0;
    }
    return addKeyFromArg(args[2], addDesktop) ? 0 : 1;
  }
  if (first == "--help" || first == "-h") {
    hooks.print(helpText());
    return 0;
  }
  if (first == "--version" || first == "-v") {
    hooks.print(versionLine());
    return 0;
  }
  if (isBareKey(first) && !addKeyFromArg(first, hooks.desktop)) return 1;

  // Told only now that the agent is about to run, which is what the box describes; a key on
  // the command line has been refused with the reason already.
  if (!unreadableSettings.empty()) {
    hooks.desktop.showMessage(errorTitle(), unreadableSettings, kMessageError);
  }
  bool hasUnits;
  {
    MutexLock lock(configMu);
    hasUnits = globalConfig.HasUnits();
  }
  // Without a readable file the user may well have units: a first key would be a wrong question.
  if (!hasUnits && unreadableSettings.empty() && hooks.promptForFirstKey) {
    hooks.promptForFirstKey();
  }
  hooks.runAgent();
  return 0;
}

}  // namespace torvak
