#include "app/diagnose.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/diagnose_service.h"
#include "app/service_state.h"
#include "app/single_instance.h"
#include "common/app_info.h"
#include "settings/agent_files.h"
#include "settings/config.h"
#include "settings/config_json.h"
#include "settings/file_store.h"
#include "settings/key_protection.h"
#include "settings/local_state.h"

namespace torvak {

namespace {

// What the agent would start with: the settings file as it is, read without changing it.
struct SeenSettings {
  std::string path;     // empty when no settings folder can be determined
  bool exists = false;  // a missing file is no fault: the agent starts from the default
  Config config;        // the default record unless the file could be read
  std::string problem;  // why the settings cannot be used; empty when they can
};

SeenSettings readSettings() {
  SeenSettings seen;
  seen.config.ServerURL = std::string(DefaultServerURL);
  Result<std::string> path = configFilePath();
  if (!path) {
    seen.problem = path.error().text;
    return seen;
  }
  seen.path = path.value();
  Result<std::string> content = readWholeFile(seen.path);
  if (!content) {
    if (content.error().kind != ErrorKind::NotFound) seen.problem = content.error().text;
    return seen;
  }
  seen.exists = true;
  Result<Config> config = decodeConfig(content.value());
  if (!config) {
    seen.problem = config.error().text;
    return seen;
  }
  seen.config = std::move(config).value();
  // As LoadConfig does: an empty address is the default one.
  if (seen.config.ServerURL.empty()) seen.config.ServerURL = std::string(DefaultServerURL);
  return seen;
}

std::string logPath() {
  Result<std::string> folder = getLogDir();
  if (!folder) return "nelze určit (" + folder.error().text + ")";
  return joinPath(folder.value(), "agent.log");
}

std::string runningText() {
  std::optional<bool> running = IsAgentRunning();
  if (!running) return "nelze zjistit";
  return *running ? "běží" : "neběží";
}

// A key is stored protected on Windows: only its plain form may be masked.
std::string shownKey(const std::string& storedKey) {
  Result<std::string> plain = unprotectAPIKey(storedKey);
  if (!plain) return "klíč nelze v tomto účtu Windows přečíst";
  return maskedKey(plain.value());
}

std::string unitLine(const UnitConfig& unit) {
  std::string name = unit.Name.empty() ? "(zatím bez názvu)" : unit.Name;
  return "  " + name + " – " + shownKey(unit.APIKey) + " – " +
         (unit.Enabled ? "zapnuta" : "vypnuta");
}

// The Windows service, when there is one: how it is registered and whether it runs. Its
// settings are the machine's, which only SYSTEM and the administrators may read.
void reportWindowsService(DiagnoseReport& report) {
  Result<ServiceState> service = queryServiceState();
  if (!service) {
    report.line("Služba Windows:   nelze zjistit (" + service.error().text + ")");
    return;
  }
  if (!service.value().platformHasIt) return;
  if (!service.value().installed) {
    report.line("Služba Windows:   není nainstalována");
    return;
  }
  const ServiceState& seen = service.value();
  std::string process =
      seen.processId != 0 ? " (proces " + std::to_string(seen.processId) + ")" : "";
  report.line("Služba Windows:   nainstalována, " + seen.state + process);
  report.line("  Účet:           " + seen.account);
  report.line("  Spouštění:      " + seen.startType);
  report.line("  Program:        " + seen.program);
  Result<std::string> folder = machineFolderPath();
  report.line("  Nastavení:      " + (folder ? joinPath(folder.value(), "agent-config.json")
                                             : "nelze určit (" + folder.error().text + ")"));
}

// The local half: files, the guard and the units. False when the settings cannot be used.
bool reportLocal(DiagnoseReport& report, const SeenSettings& settings) {
  report.line(std::string(AppName) + " v" + std::string(Version) + " – diagnostika");
  report.line("");
  report.line("Soubor nastavení: " + (settings.path.empty() ? "nelze určit" : settings.path) +
              (settings.exists || settings.path.empty() ? "" : " (zatím neexistuje)"));
  report.line("Soubor záznamů:   " + logPath());
  report.line("Agent:            " + runningText());
  reportWindowsService(report);
  if (!settings.problem.empty()) {
    report.failed("Nastavení", "nastavení nelze přečíst: " + settings.problem);
    report.detail("Agent by běžel bez účetních jednotek s výchozí adresou služby.");
    return false;
  }
  const std::vector<UnitConfig>& units = settings.config.Units;
  report.line("Účetní jednotky:  " +
              (units.empty() ? std::string("žádné") : std::to_string(units.size())));
  for (const UnitConfig& unit : units) report.line(unitLine(unit));
  return true;
}

}  // namespace

int runDiagnose(const std::function<void(std::string_view)>& print, Clock::duration handshake) {
  DiagnoseReport report(print);
  SeenSettings settings = readSettings();
  // Settings that cannot be read come first: whatever the service says, the agent cannot work.
  if (reportLocal(report, settings)) {
    report.line("");
    checkService(report, settings.config.ServerURL, handshake);
  }
  report.line("");
  report.conclude();
  return report.passed() ? 0 : 1;
}

}  // namespace torvak
