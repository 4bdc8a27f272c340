// A unit paused, resumed or removed from the tray's menu: the settings and the unit's
// connection change together. Thread-safe; the changes are made one at a time.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/desktop.h"

namespace torvak {

// `id` names the unit as the tray does (see TrayUnit): its API key, or for a key this Windows
// user cannot unprotect, the key as stored.

// What a change came to.
struct UnitChange {
  bool found = false;    // the unit is in the settings
  bool changed = false;  // the settings changed (false: the unit already was as asked)
  Status saved;          // the save's outcome, when they changed
};

// The change itself, for any caller, with no box and no question: sets the unit's `enabled`
// and saves, then connects it through globalManager (on) or closes its connection (off), and
// logs it; `origin` follows the log's text (e.g. " přes řídicí kanál (proces 42)"). A failed
// save does not undo the change in this run (the settings' retries save it later).
UnitChange changeUnitEnabled(const std::string& id, bool enabled, std::string_view origin = {});
// Closes the unit's connection and removes it from the settings, and saves; logged likewise.
UnitChange removeUnit(const std::string& id, std::string_view origin = {});

// Sets the unit's `enabled` and saves; then connects it through globalManager (on) or closes
// its connection (off). A unit no longer in the settings is left alone. A failed save is told
// in a box; the unit is switched in this run all the same.
void setUnitEnabled(const std::string& id, bool enabled, Desktop& desktop);

// Asks whether to remove the unit named `label`; on Yes closes its connection and removes it
// from the settings, and saves (a failed save is told in a box).
void removeUnitAsked(const std::string& id, const std::string& label, Desktop& desktop);

}  // namespace torvak
