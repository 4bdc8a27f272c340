// What the tray shows and what its items do, apart from the tray itself: the agent running in
// this process (AgentTraySource), or one the tray reaches from outside it. Everything in a look
// is plain data, so that it can come from elsewhere as well as from this process's own objects.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/connection_status.h"
#include "shell/unit_view.h"

namespace torvak {

// One look at the units, taken at once so that the counts and the lines agree.
struct TrayLook {
  std::vector<TrayUnit> units;  // the units of the settings, in their order
  // The units' connections, one per unit being connected (its APIKey is the unit's id): the
  // state and since when, the last error, the service's name, the last import.
  std::vector<ConnectionStatus> connections;
  bool showNotify = false;      // the user wants notifications
  std::string unsavedSettings;  // why a change of the settings is not saved yet; empty: saved
};

class TraySource {
 public:
  virtual ~TraySource() = default;

  // None while there is nothing to look at yet (the tray then leaves what it shows). Called
  // with the tray's lock held: it never waits for a save nor for the user.
  virtual std::optional<TrayLook> look() = 0;
  // From now on `onChange` is called, from any thread, whenever a look may have changed; the
  // tray then looks again within a moment. An empty one stops it, waiting for a call under way.
  // `onChange` never waits, and is never called with a lock of the tray's held.
  virtual void watch(std::function<void()> onChange) = 0;

  // The items that may wait (a box, a window, the disk), each on a task of its own, once per
  // click; the source outlives them. Pozastavit and Obnovit switch the unit (by its TrayUnit
  // id) off and on, Odebrat… removes it (the label names it).
  virtual void addKey() = 0;
  virtual void setUnitEnabled(const std::string& id, bool enabled) = 0;
  virtual void removeUnit(const std::string& id, const std::string& label) = 0;
  virtual void openLogFolder() = 0;

  // The check items, on the tray's click thread. Start at log-on: whether it is on, and a
  // change of it; false when it stays as it was. Notifications: the mark follows the click,
  // the source tells the user of a change it could not keep.
  virtual bool startsAtLogOn() = 0;
  virtual bool setStartAtLogOn(bool on) = 0;
  virtual void setShowNotify(bool show) = 0;

  // The machine resumed from sleep; on the tray's loop thread.
  virtual void resumed() = 0;
};

}  // namespace torvak
