// Adding a key to globalConfig and saving it: the step every way of giving a key shares.
#pragma once

#include <string>
#include <vector>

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

// Units moved in from elsewhere (another account's settings): each one whose key is not there
// yet is appended as it comes (name, enabled), all in one save. `added`: the keys appended, in
// order; `saveError` as for addUnitAndSave, the units staying in memory.
struct AddManyResult {
  std::vector<std::string> added;
  std::size_t present = 0;  // already in the settings
  std::string saveError;    // empty when saved (or nothing to save)
};
AddManyResult addUnitsAndSave(const std::vector<UnitConfig>& units) EXCLUDES(configMu);

// Connects a unit just added, through globalManager (none yet: its run connects it), and has
// the tray list it before its first attempt ends.
void connectAddedUnit(const std::string& key);

}  // namespace torvak
