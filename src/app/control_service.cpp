/*
 * Answers the requests of the agent's control channel. A request is parsed, checked against the
 * caller's rights and passed to the function for its type, which returns the finished answer text,
 * refusals included. Units are named by a handle computed from their id, so each request looks the
 * handle up in the current settings. The settings are copied under configMu and the lock is
 * released before any answer is built, while the state of the links comes from the connection
 * manager, which may not exist yet.
 */
#include "app/control_service.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app/unit_addition.h"
#include "app/unit_control.h"
#include "common/app_info.h"
#include "common/log.h"
#include "common/utf.h"
#include "link/connection_manager.h"
#include "link/unit_handle.h"

namespace torvak {

namespace {

// An import's failure as the status carries it: enough to recognise, never a document.
constexpr std::size_t kImportTextLimit = 200;

// A unit of the settings as the status needs it, copied under configMu.
struct SettingsUnit {
  std::string id;  // its key, or the key as stored when this user cannot unprotect it
  std::string name;
  bool enabled = false;
  bool usable = true;
};

// Returns copies, so callers can compare handles and build texts without holding configMu. A copy
// can be out of date at once: whoever acts on an id from here must cope with the unit being gone.
std::vector<SettingsUnit> settingsUnits() {
  MutexLock lock(configMu);
  std::vector<SettingsUnit> units;
  for (const UnitConfig& unit : globalConfig.Units) {
    bool usable = unit.HasUsableKey();
    units.push_back({usable ? unit.APIKey : unit.LockedAPIKey, unit.Name, unit.Enabled, usable});
  }
  return units;
}

// The order decides: what the settings say comes before what the link reports, so a paused unit
// reads "paused" even if its link is still up. An enabled unit that is neither connected nor
// refused is "connecting" while its error is empty, and "disconnected" once there is one.
std::string stateOf(const SettingsUnit& unit, const ConnectionStatus* status) {
  if (!unit.usable) return "locked";
  if (!unit.enabled) return "paused";
  if (status == nullptr) return "disconnected";
  if (status->Connected) return "connected";
  if (status->Refused) return "refused";
  return status->Error.empty() ? "connecting" : "disconnected";
}

UnitStatus unitStatus(const SettingsUnit& unit, const ConnectionStatus* status) {
  UnitStatus shown;
  shown.unit = unitHandle(unit.id);
  // The name the link reports wins over the one in the settings, which fills in while there is no
  // link or it has no name yet.
  shown.name = status != nullptr && !status->UnitName.empty() ? status->UnitName : unit.name;
  // For a locked unit the id is the key as stored, not the key itself, so masking it would show
  // meaningless characters; only the common prefix is shown.
  shown.key = unit.usable ? maskedKey(unit.id) : std::string(kKeyPrefix) + "…";
  shown.enabled = unit.enabled;
  shown.state = stateOf(unit, status);
  // A paused unit stops here even when a link status exists, so no old time, error or import is
  // shown for it.
  if (status == nullptr || !unit.enabled) return shown;
  shown.since = status->Since;
  shown.lastError = status->Error;
  if (status->LastImport) {
    const ImportOutcome& outcome = *status->LastImport;
    shown.lastImport = ImportSummary{outcome.At, outcome.Success, outcome.DocumentNumber,
                                     cutCharacters(outcome.Error, kImportTextLimit)};
  }
  return shown;
}

// The unit the handle names: its id as unit_control.h takes it.
std::optional<std::string> unitNamed(std::string_view handle) {
  for (const SettingsUnit& unit : settingsUnits()) {
    if (unitHandle(unit.id) == handle) return unit.id;
  }
  return std::nullopt;
}

std::string origin(const CallerIdentity& caller) {
  return " přes řídicí kanál (" + callerText(caller) + ")";
}

std::string refusal(ControlFailure failure, std::string message) {
  return writeRefusal({failure, std::move(message)});
}

std::string noSuchUnit() {
  return refusal(ControlFailure::NoSuchUnit, "Taková účetní jednotka v nastavení agenta není.");
}

std::string invalidKey() {
  return refusal(ControlFailure::BadRequest,
                 "Neplatný API klíč. API klíč musí začínat '" + std::string(kKeyPrefix) + "'.");
}

// A change made in this run whose save failed: the settings' retries save it later.
std::string doneUnsaved(std::string done, const Status& saved) {
  if (saved) return writeDoneAnswer(done);
  return writeDoneAnswer(
      done + " Nastavení se zatím nepodařilo uložit (agent to zkusí znovu): " + saved.error().text);
}

std::string switchUnit(const ControlRequest& request, const CallerIdentity& caller) {
  std::optional<std::string> id = unitNamed(request.unit);
  if (!id) return noSuchUnit();
  // Serves both Pause and Resume, the two types carryOut sends here; a type other than Resume
  // would pause.
  bool enable = request.type == ControlRequestType::Resume;
  UnitChange change = changeUnitEnabled(*id, enable, origin(caller));
  if (!change.found) return noSuchUnit();  // removed meanwhile
  if (!change.changed) {
    // Asking for the state a unit already has is answered as done, not refused, so a request can
    // be repeated.
    return writeDoneAnswer(enable ? "Jednotka už běží." : "Jednotka už je pozastavena.");
  }
  return doneUnsaved(enable ? "Jednotka obnovena." : "Jednotka pozastavena.", change.saved);
}

std::string removeNamedUnit(const ControlRequest& request, const CallerIdentity& caller) {
  std::optional<std::string> id = unitNamed(request.unit);
  if (!id) return noSuchUnit();
  UnitChange change = removeUnit(*id, origin(caller));
  if (!change.found) return noSuchUnit();
  return doneUnsaved("Jednotka odebrána.", change.saved);
}

// Unlike a pause or a removal, which is reported as done even when unsaved, an addition that
// cannot be saved is refused and the unit is not connected. A key already present is answered as
// done and leaves its link alone.
std::string addKey(const ControlRequest& request, const CallerIdentity& caller) {
  std::string key = trimSpace(request.key);
  if (!isAcceptedKey(key)) return invalidKey();
  AddResult result = addUnitAndSave(key);
  switch (result.outcome) {
    case AddOutcome::AlreadyPresent:
      return writeDoneAnswer("Tento API klíč je již přidán.");
    case AddOutcome::SaveFailed:
      logWarn(logUnit(key, {}),
              "API klíč přidaný" + origin(caller) + " se nepodařilo uložit: " + result.saveError);
      return refusal(ControlFailure::Failed, "Chyba při ukládání konfigurace: " + result.saveError);
    case AddOutcome::Added:
      break;
  }
  logInfo(logUnit(key, {}), "API klíč přidán" + origin(caller));
  connectAddedUnit(key);
  return writeDoneAnswer("API klíč byl přidán.");
}

// Works in stages: every key is checked before the settings are touched, then all units are added
// with one call, and links are opened only when that call reports no save error. One bad key among
// five therefore refuses the whole request.
std::string moveIn(const ControlRequest& request, const CallerIdentity& caller) {
  std::vector<UnitConfig> units;
  for (const MovedUnit& moved : request.units) {
    UnitConfig unit;
    unit.APIKey = trimSpace(moved.key);
    if (!isAcceptedKey(unit.APIKey)) return invalidKey();  // nothing moved: all or none
    unit.Name = moved.name;
    unit.Enabled = moved.enabled;
    units.push_back(std::move(unit));
  }
  AddManyResult result = addUnitsAndSave(units);
  for (const UnitConfig& unit : units) {
    bool added =
        std::find(result.added.begin(), result.added.end(), unit.APIKey) != result.added.end();
    if (added) logInfo(logUnit(unit.APIKey, unit.Name), "Jednotka převzata" + origin(caller));
  }
  if (!result.saveError.empty()) {
    return refusal(ControlFailure::Failed, "Chyba při ukládání konfigurace: " + result.saveError);
  }
  for (const UnitConfig& unit : units) {
    bool added =
        std::find(result.added.begin(), result.added.end(), unit.APIKey) != result.added.end();
    // Units that were already present are skipped here, and a unit moved in as paused stays in the
    // settings without a link.
    if (added && unit.Enabled) connectAddedUnit(unit.APIKey);
  }
  return writeDoneAnswer("Převzato jednotek: " + std::to_string(result.added.size()) +
                         ", již přítomných: " + std::to_string(result.present) + ".");
}

std::string carryOut(const ControlRequest& request, const CallerIdentity& caller,
                     const ControlContext& context) {
  switch (request.type) {
    case ControlRequestType::Status:
      return writeStatusAnswer(currentStatus(context));
    case ControlRequestType::Pause:
    case ControlRequestType::Resume:
      return switchUnit(request, caller);
    case ControlRequestType::Remove:
      return removeNamedUnit(request, caller);
    case ControlRequestType::Add:
      return addKey(request, caller);
    case ControlRequestType::MoveIn:
      return moveIn(request, caller);
  }
  // Each case above returns, so this is reached only by a type value that has no case.
  return refusal(ControlFailure::Failed, "Požadavek se nepodařilo provést.");
}

}  // namespace

// Lists the units in settings order and looks up a link status for each by key. A unit without
// one, as when no manager exists yet, is still listed, and reads "disconnected" if it is enabled
// and usable. A link whose unit is no longer in the settings is left out.
StatusAnswer currentStatus(const ControlContext& context) {
  StatusAnswer answer{std::string(Version), context.mode, context.logFolder, {}};
  std::vector<ConnectionStatus> statuses;
  if (ConnectionManager* manager = globalManager.load()) statuses = manager->GetStatuses();
  for (const SettingsUnit& unit : settingsUnits()) {
    const ConnectionStatus* status = nullptr;
    for (const ConnectionStatus& candidate : statuses) {
      // The pointer refers into statuses, which must stay unchanged until unitStatus has copied
      // what it needs. A locked unit's id is not a key, so it is not compared.
      if (unit.usable && candidate.APIKey == unit.id) status = &candidate;
    }
    answer.units.push_back(unitStatus(unit, status));
  }
  return answer;
}

// The request is parsed before the rights check because the check depends on its type. An
// unreadable request is thus refused as such for any caller, and a change asked for without
// administrator rights is logged and refused before carryOut runs.
std::string answerControl(std::string_view request, const CallerIdentity& caller,
                          const ControlContext& context) {
  std::variant<ControlRequest, ControlRefusal> read = readControlRequest(request);
  if (const ControlRefusal* refused = std::get_if<ControlRefusal>(&read)) {
    return writeRefusal(*refused);
  }
  const ControlRequest& asked = std::get<ControlRequest>(read);
  if (changesAgent(asked.type) && !caller.administrator) {
    logWarn({},
            "Řídicí kanál odmítl změnu od uživatele bez práv správce (" + callerText(caller) + ")");
    return writeRefusal(notAllowedRefusal());
  }
  return carryOut(asked, caller, context);
}

void startControlChannel(ControlContext context) {
  // The handler owns the context, since it goes on answering after this function has returned.
  auto handler = [context = std::move(context)](std::string_view request,
                                                const CallerIdentity& caller) {
    return answerControl(request, caller, context);
  };
  Result<std::unique_ptr<ControlServer>> server = startControlServer(std::move(handler));
  if (!server) {
    logWarn({}, "Řídicí kanál se nepodařilo otevřít, agent běží bez něj: " + server.error().text);
    return;
  }
  logInfo({}, "Řídicí kanál: " + server.value()->address());
  // Serves as long as the process lives, like the guard it goes with.
  (void)server.value().release();
}

}  // namespace torvak
