// The facility without a desktop (the headless Linux agent): no icon and no menu to click; the
// loop waits for the quit request. The tray's state and its notifications reach the user as
// lines on standard error, written by the tray itself.
#include <mutex>
#include <thread>
#include <vector>

#include "common/event.h"
#include "shell/click_queue.h"
#include "shell/tray_facility.h"
#include "shell/tray_menu_model.h"

namespace torvak {

namespace {

using Kind = TrayMenuModel::Kind;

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

  // Nothing to draw; the items are kept for the check marks, which the tray reads back.
  TrayItem addItem(std::string_view title, std::string_view) override {
    return add({Kind::Plain, std::string(title)});
  }
  TrayItem addCheckItem(std::string_view title, std::string_view, bool checked) override {
    return add({Kind::CheckBox, std::string(title), false, checked});
  }
  TrayItem addSeparator() override { return add({Kind::Separator}); }
  TrayItem insertSubmenu(std::string_view title, TrayItem before) override {
    std::lock_guard lock(mu_);
    return menu_.insertBefore({Kind::Submenu, std::string(title)}, before);
  }
  TrayItem addSubmenuItem(TrayItem submenu, std::string_view title) override {
    return add({Kind::Plain, std::string(title)}, submenu);
  }
  TrayItem addSubmenuSeparator(TrayItem submenu) override {
    return add({Kind::Separator}, submenu);
  }
  void removeItem(TrayItem item) override {
    std::lock_guard lock(mu_);
    menu_.remove(item);
  }
  void setTitle(TrayItem, std::string_view) override {}
  void disable(TrayItem) override {}
  void setChecked(TrayItem item, bool checked) override {
    std::lock_guard lock(mu_);
    menu_.setChecked(item, checked);
    menu_.update(item);
  }
  bool isChecked(TrayItem item) override {
    std::lock_guard lock(mu_);
    return menu_.isChecked(item);
  }
  void update(TrayItem) override {}
  void showBalloon(std::string_view, std::string_view, BalloonIcon) override {}

  std::optional<TrayItem> waitForClick() override {
    return clicks_.wait();  // nothing clicks here: it waits until the tray ends
  }

 private:
  TrayItem add(TrayMenuModel::Entry entry, TrayItem parent = TrayMenuModel::kNoParent) {
    std::lock_guard lock(mu_);
    return menu_.add(std::move(entry), parent);
  }

  Event quitRequested_;
  ClickQueue<TrayItem> clicks_;
  std::mutex mu_;
  TrayMenuModel menu_;  // guarded by mu_
};

}  // namespace

TrayFacility& systemTrayFacility() {
  static HeadlessTray tray;
  return tray;
}

}  // namespace torvak
