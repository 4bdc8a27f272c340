// The facility without a desktop (the headless Linux agent): no icon and no menu to click; the
// loop waits for the quit request. The tray's state reaches the user as lines on standard error,
// written by the tray itself.
#include <mutex>
#include <thread>
#include <vector>

#include "common/event.h"
#include "shell/click_queue.h"
#include "shell/tray_facility.h"

namespace torvak {

namespace {

class HeadlessTray final : public TrayFacility {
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

  // Nothing to draw; only the check marks are kept, for the tray to read back.
  TrayItem addItem(std::string_view, std::string_view) override { return add(false); }
  TrayItem addCheckItem(std::string_view, std::string_view, bool checked) override {
    return add(checked);
  }
  void addSeparator() override { add(false); }
  void setTitle(TrayItem, std::string_view) override {}
  void disable(TrayItem) override {}
  void setChecked(TrayItem item, bool checked) override {
    std::lock_guard lock(mu_);
    checked_.at(static_cast<std::size_t>(item)) = checked;
  }
  bool isChecked(TrayItem item) override {
    std::lock_guard lock(mu_);
    return checked_.at(static_cast<std::size_t>(item));
  }
  void update(TrayItem) override {}

  std::optional<TrayItem> waitForClick(const std::vector<TrayItem>& items) override {
    return clicks_.wait(items);  // nothing clicks here: it waits until the tray ends
  }

 private:
  TrayItem add(bool checked) {
    std::lock_guard lock(mu_);
    checked_.push_back(checked);
    return static_cast<TrayItem>(checked_.size() - 1);
  }

  Event quitRequested_;
  ClickQueue<TrayItem> clicks_;
  std::mutex mu_;
  std::vector<bool> checked_;  // guarded by mu_
};

}  // namespace

TrayFacility& systemTrayFacility() {
  static HeadlessTray tray;
  return tray;
}

}  // namespace torvak
