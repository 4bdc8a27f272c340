/*
 * Asks the running agent for its status over the control channel and prints it as Czech text with
 * a verdict. runStatus sends one request, decodes the answer and lets the small text helpers build
 * each line, while it counts the enabled and the connected units for the exit code. Text taken
 * from the answer passes through printableLine before it is printed.
 */
#include "app/status_command.h"

#include <optional>

#include "common/app_info.h"
#include "common/printable.h"
#include "common/utf.h"
#include "control/control_channel.h"
#include "control/control_protocol.h"

namespace torvak {

namespace {

constexpr std::size_t kNameLimit = 64;

// "2026-03-12 08:05:09 UTC", as the self-test writes its times.
std::string timeText(ControlTime time) {
  // The date is the first 10 characters and the time the 8 from index 11, which drops the "T" and
  // the "Z".
  std::string iso = isoUtc(time);  // 2026-03-12T08:05:09Z
  return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

std::string modeText(std::string_view mode) {
  if (mode == "user") return "uživatelský";
  if (mode == "service") return "služba Windows";
  return printableLine(mode);
}

// A state this program has no word for is shown as the agent sent it, so an unfamiliar one still
// appears in the line.
std::string stateText(std::string_view state) {
  if (state == "connected") return "připojena";
  if (state == "connecting") return "připojuje se";
  if (state == "disconnected") return "odpojena";
  if (state == "refused") return "odmítnuta službou";
  if (state == "paused") return "pozastavena";
  if (state == "locked") return "API klíč nelze v tomto účtu Windows přečíst";
  return printableLine(state);
}

std::string importText(const std::optional<ImportSummary>& last) {
  if (!last) return "zatím žádný import";
  std::string when = "poslední import " + timeText(last->at);
  // A failed import shows its error text and never a document; a successful one names its document
  // only if it has one.
  if (!last->ok) return when + " selhal: " + printableLine(last->text);
  if (last->document.empty()) return when;
  return when + ", doklad " + printableLine(last->document);
}

std::string unitLine(const UnitStatus& unit) {
  // The name is made printable first and cut afterwards, so the limit applies to what is really
  // shown.
  std::string name = unit.name.empty() ? std::string("(zatím bez názvu)")
                                       : cutCharacters(printableLine(unit.name), kNameLimit);
  std::string line = "  " + name + " – " + printableLine(unit.key) + " – ";
  // A paused unit's line ends here, without state, last error or last import.
  if (!unit.enabled) return line + "pozastavena";
  line += stateText(unit.state);
  if (unit.since) line += " od " + timeText(*unit.since);
  line += " – " + (unit.lastError.empty() ? std::string("bez chyby")
                                          : "chyba: " + printableLine(unit.lastError));
  return line + " – " + importText(unit.lastImport);
}

// NotFound means that nobody serves the channel, so the agent is reported as not running; for
// other errors it is only said not to have answered. Both end in kStatusNoAgent.
std::string noAgentText(const Error& error) {
  if (error.kind == ErrorKind::NotFound) {
    return "TORVAK Agent neběží: jeho řídicí kanál nikdo neobsluhuje.\n";
  }
  return "TORVAK Agent neodpověděl: " + error.text + "\n";
}

}  // namespace

int runStatus(const std::function<void(std::string_view)>& print, Clock::duration patience,
              const std::string& address) {
  ControlRequest request;
  request.type = ControlRequestType::Status;
  Result<std::string> bytes = askControl(writeControlRequest(request), patience, address);
  if (!bytes) {
    print(noAgentText(bytes.error()));
    return kStatusNoAgent;
  }
  std::optional<ControlAnswer> answer = readControlAnswer(bytes.value());
  // An undecodable answer, a refusal and an answer without a status all count as no agent. The
  // agent's own message is the reason given, if it sent one.
  if (!answer || !answer->ok || !answer->status) {
    std::string why = answer && !answer->message.empty() ? answer->message : "nečitelná odpověď";
    print("TORVAK Agent neodpověděl: " + printableLine(why) + "\n");
    return kStatusNoAgent;
  }
  const StatusAnswer& status = *answer->status;
  print(std::string(AppName) + " v" + printableLine(status.version) + " – běží, režim " +
        modeText(status.mode) + "\n");
  print("Složka záznamů:  " + printableLine(status.logFolder) + "\n");
  print("Účetní jednotky: " +
        (status.units.empty() ? std::string("žádné") : std::to_string(status.units.size())) + "\n");
  int enabled = 0;
  int connected = 0;
  for (const UnitStatus& unit : status.units) {
    print(unitLine(unit) + "\n");
    // Paused units are printed but left out of both counts, so they cannot spoil the verdict.
    if (!unit.enabled) continue;
    ++enabled;
    if (unit.state == "connected") ++connected;
  }
  // With three units, one paused, one connected and one connecting, this compares 1 with 2, prints
  // "připojeno 1 z 2" and returns 1. With no enabled unit both counts are 0 and the result is 0.
  if (connected == enabled) {
    print("Výsledek: všechny zapnuté jednotky jsou připojeny.\n");
    return 0;
  }
  print("Výsledek: připojeno " + std::to_string(connected) + " z " + std::to_string(enabled) +
        " zapnutých jednotek.\n");
  return 1;
}

}  // namespace torvak
