#include "app/add_key.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "common/app_info.h"
#include "common/utf.h"
#include "settings/config.h"
#include "shell/message_box.h"

namespace torvak {

namespace {

enum class AddOutcome { Added, AlreadyPresent, SaveFailed };

struct AddResult {
  AddOutcome outcome;
  std::string saveError;
};

// The duplicate test, the addition and the save are one step under the lock; boxes come after.
AddResult addUnitAndSave(const std::string& key) {
  std::lock_guard lock(configMu);
  if (!globalConfig.AddUnit(key)) return {AddOutcome::AlreadyPresent, {}};
  Status saved = SaveConfig(globalConfig);
  if (!saved) return {AddOutcome::SaveFailed, saved.error().text};
  return {AddOutcome::Added, {}};
}

}  // namespace

bool addKeyFromArg(std::string_view arg, Desktop& desktop) {
  std::string key = trimSpace(arg);
  if (!isAcceptedKey(key)) {
    desktop.showMessage(errorTitle(),
                        "Neplatný API klíč.\n\nAPI klíč musí začínat '" + std::string(kKeyPrefix) + "'",
                        kMessageError);
    return false;
  }
  AddResult result = addUnitAndSave(key);
  switch (result.outcome) {
    case AddOutcome::AlreadyPresent:
      desktop.showMessage(AppName, "Tento API klíč je již přidán.", kMessageInformation);
      return true;
    case AddOutcome::SaveFailed:
      desktop.showMessage(errorTitle(), "Chyba při ukládání konfigurace: " + result.saveError,
                          kMessageError);
      return false;
    case AddOutcome::Added:
      break;
  }
  desktop.showMessage(AppName, "API klíč byl přidán.", kMessageInformation);
  return true;
}

}  // namespace torvak
