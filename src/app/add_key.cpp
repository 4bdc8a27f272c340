/*
 * Turns a key argument into a saved unit, with one message box on each path: rejected, already
 * present, not saved or added.
 */
#include "app/add_key.h"

#include <string>

#include "app/unit_addition.h"
#include "common/app_info.h"
#include "common/utf.h"
#include "shell/message_box.h"

namespace torvak {

bool addKeyFromArg(std::string_view arg, Desktop& desktop) {
  std::string key = trimSpace(arg);
  // Checked after trimming, so spaces around a pasted key neither fail the check nor get saved
  // with it.
  if (!isAcceptedKey(key)) {
    desktop.showMessage(
        errorTitle(),
        "Neplatný API klíč.\n\nAPI klíč musí začínat '" + std::string(kKeyPrefix) + "'",
        kMessageError);
    return false;
  }
  AddResult result = addUnitAndSave(key);
  switch (result.outcome) {
    case AddOutcome::AlreadyPresent:
      desktop.showMessage(AppName, "Tento API klíč je již přidán.", kMessageInformation);
      // A repeated key counts as success, since the unit asked for is there.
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
