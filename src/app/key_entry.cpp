#include "app/key_entry.h"

#include <string>
#include <string_view>

#include "app/unit_addition.h"
#include "common/app_info.h"
#include "common/mutex.h"
#include "common/utf.h"
#include "settings/config.h"
#include "shell/message_box.h"

namespace torvak {

namespace {

constexpr std::string_view kWindowTitle = "TORVAK Agent - Nastavení";
constexpr std::string_view kWindowPrompt =
    "Vítejte! Pro připojení zadejte API klíč.\n\nAPI klíč najdete v TORVAK: Nastavení → TORVAK "
    "Agent";

constexpr std::string_view kAddLater =
    "Agent běží na pozadí.\n\nAPI klíč můžete přidat později:\nKlikněte pravým tlačítkem na ikonu "
    "TORVAK\nv system tray (u hodin vpravo dole).";
constexpr std::string_view kFirstKeyAdded =
    "API klíč byl přidán!\n\nAgent se připojuje k TORVAK.\nIkonu najdete v system tray (u hodin).";
constexpr std::string_view kStartsWithWindows =
    "\n\nAgent se bude spouštět automaticky při startu Windows.";
constexpr std::string_view kTrayKeyAdded = "API klíč byl přidán.\nAgent se připojuje...";
constexpr std::string_view kAlreadyAdded = "Tento API klíč je již přidán.";

std::string invalidKeyText(std::string_view ending) {
  return "Neplatný API klíč.\n\nAPI klíč musí začínat '" + std::string(kKeyPrefix) +
         std::string(ending);
}

std::string askForKey(Desktop& desktop) {
  return desktop.showInputDialog(kWindowTitle, kWindowPrompt, "");
}

// The registration is made with no lock held; only its outcome goes into the settings.
bool registerAutoStart(AutoStartStore& autoStart) {
  if (!autoStart.enable()) return false;
  MutexLock lock(configMu);
  globalConfig.AutoStart = true;
  (void)SaveConfig(globalConfig);  // like the key's own save: the registration stands anyway
  return true;
}

}  // namespace

void promptForFirstKey(Desktop& desktop, AutoStartStore& autoStart) {
  std::string text = askForKey(desktop);
  if (text.empty()) {
    desktop.showMessage(AppName, kAddLater, kMessageInformation);
    return;
  }
  std::string key = trimSpace(text);
  if (!isAcceptedKey(key)) {
    desktop.showMessage(errorTitle(),
                        invalidKeyText("'\n\nMůžete ho přidat později přes ikonu v system tray."),
                        kMessageError);
    return;
  }
  // Without units there is nothing to be a duplicate of, and a failed save costs only the
  // question at the next start: the unit is connected from memory in this run.
  (void)addUnitAndSave(key);
  std::string added(kFirstKeyAdded);
  if (registerAutoStart(autoStart)) added += kStartsWithWindows;
  desktop.showMessage(AppName, added, kMessageInformation);
}

void handleAddKey(Desktop& desktop) {
  std::string text = askForKey(desktop);
  if (text.empty()) return;
  // Trimmed like the other two ways: a pasted key often brings a blank or a line end along, and
  // a key stored with it could never authenticate.
  std::string key = trimSpace(text);
  if (!isAcceptedKey(key)) {
    desktop.showMessage(errorTitle(), invalidKeyText("' a můžete ho získat v TORVAK aplikaci."),
                        kMessageError);
    return;
  }
  AddResult result = addUnitAndSave(key);
  switch (result.outcome) {
    case AddOutcome::AlreadyPresent:
      desktop.showMessage(AppName, kAlreadyAdded, kMessageInformation);
      return;
    case AddOutcome::SaveFailed:
      desktop.showMessage(errorTitle(), "Chyba při ukládání konfigurace: " + result.saveError,
                          kMessageError);
      return;
    case AddOutcome::Added:
      break;
  }
  connectAddedUnit(key);
  desktop.showMessage(AppName, kTrayKeyAdded, kMessageInformation);
}

}  // namespace torvak
