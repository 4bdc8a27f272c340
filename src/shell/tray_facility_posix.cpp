// The facility without a desktop (the headless Linux agent): no icon and no menu to click; the
// loop waits for the quit request. The tray's state and its notifications reach the user as
// lines on standard error, written by the tray itself.
#include <thread>
#include <vector>

#include "common/event.h"
#include "shell/click_queue.h"
#include "shell/kept_menu_facility.h"

namespace torvak {

namespace {

// Nothing to draw; the items are kept for the check marks, which the tray reads back.
class HeadlessTray final : public KeptMenuFacility {
 public:
  void run(std::function<void()> ready, std::function<void()> exit) override {
    std::thread readyTask([&ready] {
      if (ready) ready();
    });
    quitRequested_.wait();
    readyTask.join();
    clicks_.close();
    if (exit) exit();
  }

  void quit() override { quitRequested_.set(); }

  void setIcon(const std::vector<uint8_t>&) override {}
  void setTooltip(std::string_view) override {}

  void showBalloon(std::string_view, std::string_view, BalloonIcon) override {}

  std::optional<TrayItem> waitForClick() override {
    return clicks_.wait();  // nothing clicks here: it waits until the tray ends
  }

 private:
  Event quitRequested_;
  ClickQueue<TrayItem> clicks_;
};

}  // namespace

TrayFacility& systemTrayFacility() {
  static HeadlessTray tray;
  return tray;
}

}  // namespace torvak
