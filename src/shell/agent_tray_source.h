// The tray's source when the agent runs in the same process: the connections of globalManager,
// the settings as their writers publish them, and the agent's actions from `app`.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "settings/config.h"
#include "shell/tray_source.h"
#include "shell/unit_view.h"

namespace torvak {

class AutoStartStore;
class Desktop;

class AgentTraySource final : public TraySource {
 public:
  // What the tray's items reach beyond the shell. The defaults are the platform's registration
  // and desktop, and no actions of the agent's.
  struct Parts {
    AutoStartStore* autoStart = nullptr;
    Desktop* desktop = nullptr;  // for the source's own boxes
    std::function<void()> addKey{};
    std::function<void()> onResume{};  // the machine resumed from sleep
    std::function<void(const std::string& id, bool enabled)> setUnitEnabled{};
    std::function<void(const std::string& id, const std::string& label)> removeUnit{};
    // None: the log folder is made when missing and shown (shell/log_folder.h).
    std::function<void()> openLogFolder{};
  };

  explicit AgentTraySource(Parts parts) : parts_(std::move(parts)) {}

  // What the settings hold: their units and ShowNotify. Called with configMu held, after each
  // change of either in globalConfig (and once before the tray runs), so that the tray never
  // waits for configMu, which a save holds while it protects every key. The change shows at
  // the next refresh.
  void publishSettings(const Config& config) REQUIRES(configMu);
  // Why a change of the settings is not saved yet (a save's error text), or that every change
  // is (empty): the status line says so until then. From any thread, also with configMu held
  // (it takes its own locks and asks for a refresh, nothing else).
  void publishUnsavedSettings(std::string failure);
  // The link's units changed: the tray looks again within a moment. Never waits for the look.
  void changed();

  // None until globalManager is set.
  std::optional<TrayLook> look() override;
  void watch(std::function<void()> onChange) override;
  void addKey() override;
  void setUnitEnabled(const std::string& id, bool enabled) override;
  void removeUnit(const std::string& id, const std::string& label) override;
  void openLogFolder() override;
  bool startsAtLogOn() override;
  bool setStartAtLogOn(bool on) override;
  void setShowNotify(bool show) override;
  void resumed() override;

 private:
  AutoStartStore& autoStart();
  Desktop& desktop();

  const Parts parts_;
  // configMu may be held for long (a save protects every key, one by one): the tray never waits
  // for it, and reads the copy its writers publish under it.
  Mutex publishedMu_ ACQUIRED_AFTER(configMu);  // taken last, with configMu held or not
  std::vector<TrayUnit> units_ GUARDED_BY(publishedMu_);
  bool showNotify_ GUARDED_BY(publishedMu_) = false;
  std::string unsavedSettings_ GUARDED_BY(publishedMu_);  // the failed save's text; empty: saved
  // Held while the watcher is told: it stops only when no telling is under way.
  Mutex watchMu_ ACQUIRED_AFTER(configMu);
  std::function<void()> watcher_ GUARDED_BY(watchMu_);
};

// The source of this process's tray, set once by the agent's run and never cleared. The run
// publishes the settings as they are then: what was published before goes nowhere.
extern std::atomic<AgentTraySource*> globalTraySource;

// What the agent's settings writers call, with the settings' lock held: publishSettings of
// globalTraySource, nothing while none is set.
void publishSettingsToTray(const Config& config) REQUIRES(configMu);

}  // namespace torvak
