// The tray facility without a desktop: no icon and no menu to click; its loop waits for the quit
// request. The Linux agent's facility, and the Windows service's, which has no desktop to show
// an icon on. The tray's state and its notifications are lines on standard error, written by
// the tray itself (a service's standard error goes nowhere: its log tells the same).
#pragma once

#include <functional>

#include "common/event.h"
#include "common/mutex.h"
#include "shell/click_queue.h"
#include "shell/kept_menu_facility.h"

namespace torvak {

// Nothing to draw; the items are kept for the check marks, which the tray reads back.
class HeadlessTray final : public KeptMenuFacility {
 public:
  void run(std::function<void()> ready, std::function<void()> exit) override;
  void quit() override;
  void setResumeHandler(std::function<void()> onResume) override;

  void setIcon(const std::vector<uint8_t>&) override {}
  void setTooltip(std::string_view) override {}
  void showBalloon(std::string_view, std::string_view, BalloonIcon) override {}

  // Nothing clicks here: it waits until the tray ends.
  std::optional<TrayItem> waitForClick() override { return clicks_.wait(); }

  // The machine has resumed from sleep (a service learns it from its control handler): runs
  // the resume handler on the calling thread. Any thread; nothing before it is set.
  void resumed();

 private:
  Event quitRequested_;
  ClickQueue<TrayItem> clicks_;
  Mutex resumeMu_;
  std::function<void()> onResume_ GUARDED_BY(resumeMu_);
};

// The one headless facility of the process.
HeadlessTray& headlessTray();

}  // namespace torvak
