/*
 * Hands API keys to the installed service, either one new key or all the units of the current
 * user. Both entry points first check that the service is installed, then build a ControlRequest,
 * send it through askService and turn the answer into a text and an exit code. They differ in
 * where the text goes: a message on the desktop or the print callback. Nothing here writes the
 * user's own settings.
 */
#include "app/service_units.h"

#include <string>
#include <thread>
#include <vector>

#include "app/service_state.h"
#include "common/app_info.h"
#include "common/printable.h"
#include "common/utf.h"
#include "control/control_channel.h"
#include "control/control_protocol.h"
#include "settings/config.h"
#include "settings/config_json.h"
#include "settings/file_store.h"
#include "settings/key_protection.h"
#include "shell/message_box.h"

namespace torvak {

namespace {

constexpr auto kRetryStep = std::chrono::milliseconds(250);
constexpr auto kAnswerPatience = std::chrono::seconds(30);  // a save protects every key

// The service's answer to `request`, asking again while nothing serves the channel yet (the
// service is starting) until `patience` has passed.
Result<std::string> askService(const ControlRequest& request, Clock::duration patience) {
  // The deadline is checked only between attempts, so there is at least one attempt even with zero
  // patience, and one begun just before the deadline may end after it.
  TimePoint deadline = Clock::now() + patience;
  for (;;) {
    Result<std::string> answer = askControl(writeControlRequest(request), kAnswerPatience);
    // Only NotFound is worth another try; an answer or any other error goes back to the caller at
    // once.
    if (answer || answer.error().kind != ErrorKind::NotFound || Clock::now() >= deadline) {
      return answer;
    }
    std::this_thread::sleep_for(kRetryStep);
  }
}

std::string noServiceText(const Error& error) {
  return "Služba TORVAK Agent neodpověděla: " + error.text;
}

// What the service said, for the user: its own sentence, or why there was none.
struct Said {
  bool ok = false;
  std::string text;
};

// Callers must have checked that bytes holds an answer, because value() is taken without a test.
// An answer that cannot be decoded counts as a refusal, so it ends in exit code 1, not
// kNoServiceAnswered.
Said readSaid(const Result<std::string>& bytes) {
  std::optional<ControlAnswer> answer = readControlAnswer(bytes.value());
  if (!answer) return {false, "Služba TORVAK Agent odpověděla nečitelně."};
  return {answer->ok, printableLine(answer->message)};
}

// A failed query counts as not installed, so addKeyToService then returns nullopt just as it does
// for a missing service.
bool serviceInstalled() {
  Result<ServiceState> service = queryServiceState();
  return service && service.value().installed;
}

}  // namespace

std::optional<int> addKeyToService(std::string_view key, Desktop& desktop,
                                   Clock::duration patience) {
  if (!serviceInstalled()) return std::nullopt;
  ControlRequest request;
  request.type = ControlRequestType::Add;
  request.key = trimSpace(key);
  Result<std::string> bytes = askService(request, patience);
  if (!bytes) {
    desktop.showMessage(errorTitle(), noServiceText(bytes.error()), kMessageError);
    return kNoServiceAnswered;
  }
  Said said = readSaid(bytes);
  desktop.showMessage(said.ok ? std::string(AppName) : errorTitle(), said.text,
                      said.ok ? kMessageInformation : kMessageError);
  return said.ok ? 0 : 1;
}

int moveUnitsToService(const std::function<void(std::string_view)>& print,
                       Clock::duration patience) {
  if (!serviceInstalled()) {
    print("Služba TORVAK Agent není nainstalována, jednotky nemá kdo převzít.\n");
    return kNoServiceAnswered;
  }
  Result<std::string> path = configFilePath();
  if (!path) {
    print("Nastavení uživatele nelze najít: " + path.error().text + "\n");
    return 1;
  }
  Result<std::string> content = readWholeFile(path.value());
  if (!content) {
    // A user without a settings file has nothing to hand over, which is success; other read errors
    // end with 1.
    if (content.error().kind == ErrorKind::NotFound) {
      print("Uživatel nemá žádné účetní jednotky k předání.\n");
      return 0;
    }
    print("Nastavení uživatele nelze přečíst: " + content.error().text + "\n");
    return 1;
  }
  Result<Config> config = decodeConfig(content.value());
  if (!config) {
    print("Nastavení uživatele nelze přečíst: " + config.error().text + "\n");
    return 1;
  }
  ControlRequest request;
  request.type = ControlRequestType::MoveIn;
  for (const UnitConfig& unit : config.value().Units) {
    // Keys are unprotected here, under the user's account, because the service protects them again
    // for its own. A key that fails skips just its unit: with three units and one unreadable key,
    // the request carries two.
    Result<std::string> key = unprotectAPIKey(unit.APIKey);
    if (!key) {
      print("Jednotka " + printableLine(unit.Name) +
            " zůstává u uživatele: její API klíč nelze v tomto účtu Windows přečíst.\n");
      continue;
    }
    // Paused units go along too, with their Enabled flag, so that they stay paused at the service.
    request.units.push_back({key.value(), unit.Name, unit.Enabled});
  }
  if (request.units.empty()) {
    print("Uživatel nemá žádné účetní jednotky k předání.\n");
    return 0;
  }
  Result<std::string> bytes = askService(request, patience);
  if (!bytes) {
    print(noServiceText(bytes.error()) + "\n");
    return kNoServiceAnswered;
  }
  Said said = readSaid(bytes);
  print(said.text + "\n");
  return said.ok ? 0 : 1;
}

}  // namespace torvak
