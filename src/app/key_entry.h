// Asking the user for an API key: at the first start without units, and from the tray's
// add-key item while the agent runs. (A key on the command line is add_key.h.)
#pragma once

#include "settings/autostart.h"
#include "shell/desktop.h"

namespace torvak {

// The first start: called by the entry on the main thread, before the agent runs, when no unit
// is configured. Asks for a key, trims and checks it, adds it as an enabled unit and saves; a
// failed save is not reported (the agent run connects the unit from memory all the same). A
// valid key also registers the agent to start at log-on, without asking; AutoStart records a
// registration that succeeded. Every outcome ends in a box; the agent runs afterwards whatever
// happened here.
void promptForFirstKey(Desktop& desktop, AutoStartStore& autoStart);

// One click of the tray's add-key item, each on a thread of its own that stays the same for the
// whole call (the key-entry window lives on it). Asks for a key, trims and checks it, adds and
// saves it, then connects it through globalManager when that is set. A cancelled window shows
// nothing; a key already configured, a rejected key and a failed save each end in a box, and
// then nothing is connected. Safe to run on several threads at once.
void handleAddKey(Desktop& desktop);

}  // namespace torvak
