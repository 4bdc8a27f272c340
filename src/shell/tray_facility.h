// The notification-area facility the tray is built on: an icon with a tooltip and a menu whose
// items deliver clicks. Win32 on Windows; on Linux a headless one that shows the state as lines
// on standard error. The tray's logic (tray.cpp) only talks to this interface, so it is tested
// with a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace torvak {

using TrayItem = int;  // an item's handle, as the facility hands it out

// The symbol a notification shows beside its text.
enum class BalloonIcon { Information, Warning, Error };

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;

  // Creates the icon (no image yet), its window and an empty menu on the calling thread and runs
  // that thread's loop until a quit request; starts `ready` on a task of its own once icon and
  // menu exist. On quit it removes the icon and runs `exit` on the loop's thread, then returns.
  // When the user's session ends it removes the icon and runs `exit` too, and goes on.
  virtual void run(std::function<void()> ready, std::function<void()> exit) = 0;
  // Only the first request counts; one made before `run` ends the loop as soon as it starts.
  virtual void quit() = 0;
  // Runs `onResume` on the loop's thread each time the machine resumes from sleep, where the
  // platform tells its windows so. Set before `run`.
  virtual void setResumeHandler(std::function<void()> onResume) { (void)onResume; }

  // The rest may be called from any task.
  virtual void setIcon(const std::vector<uint8_t>& icoFile) = 0;
  virtual void setTooltip(std::string_view text) = 0;

  // Append to the menu, below the items added so far.
  virtual TrayItem addItem(std::string_view title, std::string_view tooltip) = 0;
  virtual TrayItem addCheckItem(std::string_view title, std::string_view tooltip, bool checked) = 0;
  virtual TrayItem addSeparator() = 0;
  // A submenu put into the menu just before `before`, one of the menu's own items; its items
  // are appended to it below. The texts show literally (no keyboard accelerators).
  virtual TrayItem insertSubmenu(std::string_view title, TrayItem before) = 0;
  virtual TrayItem addSubmenuItem(TrayItem submenu, std::string_view title) = 0;
  virtual TrayItem addSubmenuSeparator(TrayItem submenu) = 0;
  // Takes an item out of the menu, a submenu with everything in it; its handle is not given out
  // again, and later changes through it are ignored. Shows the next time the menu opens.
  virtual void removeItem(TrayItem item) = 0;
  // Changes of title, disabled and checked state show when the item is updated.
  virtual void setTitle(TrayItem item, std::string_view title) = 0;
  virtual void disable(TrayItem item) = 0;
  virtual void setChecked(TrayItem item, bool checked) = 0;
  virtual bool isChecked(TrayItem item) = 0;
  virtual void update(TrayItem item) = 0;

  // A notification from the icon, which the platform shows for a few seconds and may queue
  // or drop (the user may have turned them off).
  virtual void showBalloon(std::string_view title, std::string_view text, BalloonIcon icon) = 0;

  // Waits for a click on any item. A click that comes while nobody waits is dropped. Empty once
  // the facility has ended.
  virtual std::optional<TrayItem> waitForClick() = 0;
};

// The platform's facility, one per process.
TrayFacility& systemTrayFacility();

}  // namespace torvak
