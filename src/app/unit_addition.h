// Adding a key to globalConfig and saving it: the step every way of giving a key shares.
#pragma once

#include <string>

#include "common/mutex.h"
#include "settings/config.h"

namespace torvak {

enum class AddOutcome { Added, AlreadyPresent, SaveFailed };

struct AddResult {
  AddOutcome outcome;
  std::string saveError;  // the save's error text, for SaveFailed
};

// The duplicate test, the addition of an enabled unit and the save, as one step under configMu,
// so that two callers adding the same key end with one unit. A unit whose save failed stays in
// memory. The caller reports the outcome once the lock is released.
AddResult addUnitAndSave(const std::string& key) EXCLUDES(configMu);

}  // namespace torvak
