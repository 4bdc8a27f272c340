#include "shell/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/event.h"
#include "link/connection_manager.h"
#include "settings/autostart.h"
#include "settings/config.h"
#include "shell/click_queue.h"
#include "shell/status_icon.h"
#include "shell/tray_facility.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

struct FakeItem {
  std::string title;
  std::string tooltip;
  bool checkBox = false;
  bool separator = false;
  bool disabled = false;
  bool checked = false;
  int updates = 0;
};

// Runs like the real facility (ready on a task of its own, exit on the loop's thread after a
// quit), records what the tray shows, and lets the test click.
class FakeTray final : public TrayFacility {
 public:
  void run(std::function<void()> ready, std::function<void()> exit) override {
    std::thread readyTask(std::move(ready));
    quitRequested_.wait();
    readyTask.join();
    clicks_.close();
    exit();
  }
  void quit() override {
    ++quitRequests;
    quitRequested_.set();
  }
  void setIcon(const std::vector<uint8_t>& icoFile) override {
    std::lock_guard lock(mu_);
    icon = icoFile;
  }
  void setTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tooltip = text;
  }
  TrayItem addItem(std::string_view title, std::string_view tip) override {
    return add({std::string(title), std::string(tip)});
  }
  TrayItem addCheckItem(std::string_view title, std::string_view tip, bool checked) override {
    return add({std::string(title), std::string(tip), true, false, false, checked});
  }
  void addSeparator() override { add({"", "", false, true}); }
  void setTitle(TrayItem item, std::string_view title) override {
    std::lock_guard lock(mu_);
    items.at(item).title = title;
  }
  void disable(TrayItem item) override {
    std::lock_guard lock(mu_);
    items.at(item).disabled = true;
  }
  void setChecked(TrayItem item, bool checked) override {
    std::lock_guard lock(mu_);
    items.at(item).checked = checked;
  }
  bool isChecked(TrayItem item) override {
    std::lock_guard lock(mu_);
    return items.at(item).checked;
  }
  void update(TrayItem item) override {
    std::lock_guard lock(mu_);
    ++items.at(item).updates;
  }
  std::optional<TrayItem> waitForClick(const std::vector<TrayItem>& wanted) override {
    return clicks_.wait(wanted);
  }

  // Clicks the item with this title as soon as the click task waits for it.
  void click(std::string_view title) {
    TrayItem item = itemTitled(title);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!clicks_.deliver(item)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nobody waits for " << title;
      std::this_thread::sleep_for(1ms);
    }
  }
  TrayItem itemTitled(std::string_view title) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].title == title) return static_cast<TrayItem>(i);
    }
    ADD_FAILURE() << "no item " << title;
    return -1;
  }
  FakeItem item(std::string_view title) {
    TrayItem at = itemTitled(title);
    std::lock_guard lock(mu_);
    return items.at(at);
  }
  std::vector<FakeItem> snapshot() {
    std::lock_guard lock(mu_);
    return items;
  }

  std::vector<FakeItem> items;
  std::vector<uint8_t> icon;
  std::string tooltip;
  std::atomic<int> quitRequests{0};

 private:
  TrayItem add(FakeItem item) {
    std::lock_guard lock(mu_);
    items.push_back(std::move(item));
    return static_cast<TrayItem>(items.size() - 1);
  }
  std::mutex mu_;
  Event quitRequested_;
  ClickQueue<TrayItem> clicks_;
};

class FakeAutoStart final : public AutoStartStore {
 public:
  Status enable() override { return change(true); }
  Status disable() override { return change(false); }
  bool isEnabled() override { return registered; }
  Status change(bool to) {
    if (failing) return Error{ErrorKind::Io, "Přístup byl odepřen."};
    registered = to;
    return {};
  }
  std::atomic<bool> registered{false};
  std::atomic<bool> failing{false};
};

// The tray's click task is nobody's to join and may still be on its way out of a fake when its
// test ends, so the fakes are never destroyed (not even at exit; still reachable, so no leak).
template <typename Fake>
Fake& keptForTheProcess() {
  static auto* kept = new std::deque<Fake>();
  return kept->emplace_back();
}

const std::string kAddKey = "\u2795 Přidat API klíč...";
const std::string kAutoStart = "Spouštět při startu Windows";

// The tray running on a thread of the test, with an empty manager as globalManager.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(configMu);
      globalConfig = Config{};
    }
    globalManager.store(&manager_);
    setTrayParts({&tray_, &autoStart_, [this] { ++addKeyRuns_; }});
  }
  void TearDown() override {
    requestTrayQuit();
    if (running_.valid()) running_.wait();
    globalManager.store(nullptr);
    setTrayParts({});
  }

  void start() {
    running_ = std::async(std::launch::async, [this] { RunTray(nullptr, [this] { ++exits_; }); });
    waitFor([this] { return tray_.snapshot().size() == 9 && tray_.item("Ukončit").title == "Ukončit"; });
  }

  template <typename Check>
  void waitFor(Check check) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!check()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
  }

  testing::ScopedSettingsHome home_;
  ConnectionManager manager_{"ws://127.0.0.1:9/api/agent/ws"};
  FakeTray& tray_ = keptForTheProcess<FakeTray>();
  FakeAutoStart& autoStart_ = keptForTheProcess<FakeAutoStart>();
  std::atomic<int> addKeyRuns_{0};
  std::atomic<int> exits_{0};
  std::future<void> running_;
};

TEST_F(TrayTest, BuildsTheMenuAndShowsTheStateOfNoUnits) {
  autoStart_.registered = true;
  start();

  std::vector<FakeItem> items = tray_.snapshot();
  struct Expected {
    std::string title, tooltip;
    bool separator, disabled, checkBox, checked;
  };
  const std::vector<Expected> expected = {
      {"TORVAK Agent v1.5.0", "", false, true, false, false},
      {"", "", true, false, false, false},
      {"Žádné jednotky", "Připojené účetní jednotky", false, true, false, false},
      {"", "", true, false, false, false},
      {kAddKey, "Přidat novou účetní jednotku", false, false, false, false},
      {"", "", true, false, false, false},
      {kAutoStart, "Automaticky spustit agent při startu systému", false, false, true, true},
      {"", "", true, false, false, false},
      {"Ukončit", "Ukončit TORVAK Agent", false, false, false, false},
  };
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].title, expected[i].title);
    EXPECT_EQ(items[i].tooltip, expected[i].tooltip);
    EXPECT_EQ(items[i].separator, expected[i].separator);
    EXPECT_EQ(items[i].disabled, expected[i].disabled);
    EXPECT_EQ(items[i].checkBox, expected[i].checkBox);
    EXPECT_EQ(items[i].checked, expected[i].checked);
  }
  // The refresh at the end of the build: no unit configured.
  waitFor([this] { return tray_.snapshot()[2].updates >= 2; });
  EXPECT_EQ(tray_.tooltip, "TORVAK Agent - Žádné jednotky");
  EXPECT_EQ(tray_.icon, createIcon(204, 0, 0));
}

TEST_F(TrayTest, StartWithWindowsChangesTheMarkTheRegistrationAndTheSettingsTogether) {
  start();
  std::string saved;

  autoStart_.failing = true;
  tray_.click(kAutoStart);
  tray_.click(kAddKey);  // served only once the toggle is done
  waitFor([this] { return addKeyRuns_ == 1; });
  EXPECT_FALSE(tray_.item(kAutoStart).checked);
  EXPECT_FALSE(autoStart_.registered);
  EXPECT_FALSE(testing::readFile(home_.settingsPath()).has_value());

  autoStart_.failing = false;
  tray_.click(kAutoStart);
  waitFor([this] { return tray_.item(kAutoStart).checked; });
  EXPECT_TRUE(autoStart_.registered);
  waitFor([&] { return testing::readFile(home_.settingsPath()).has_value(); });
  EXPECT_NE(testing::readFile(home_.settingsPath())->find("\"autoStart\": true"), std::string::npos);

  tray_.click(kAutoStart);
  waitFor([this] { return !tray_.item(kAutoStart).checked; });
  EXPECT_FALSE(autoStart_.registered);
  std::lock_guard lock(configMu);
  EXPECT_FALSE(globalConfig.AutoStart);
}

TEST_F(TrayTest, EachAddKeyClickRunsTheActionOnATaskOfItsOwn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  setTrayParts({&tray_, &autoStart_, [this, released] {
                  ++addKeyRuns_;
                  released.wait();  // like an open key-entry window
                }});
  start();

  tray_.click(kAddKey);
  tray_.click(kAddKey);
  waitFor([this] { return addKeyRuns_ == 2; });
  release.set_value();
}

TEST_F(TrayTest, QuitRunsTheExitActionOnceBeforeRunTrayReturns) {
  start();

  tray_.click("Ukončit");

  running_.wait();
  EXPECT_EQ(exits_, 1);
  requestTrayQuit();  // a late request from the signal watcher changes nothing
  EXPECT_EQ(exits_, 1);
}

TEST(ClickQueue, DropsAClickWhileNobodyWaitsForItsItem) {
  ClickQueue<int> clicks;
  EXPECT_FALSE(clicks.deliver(1));

  std::future<std::optional<int>> waited =
      std::async(std::launch::async, [&clicks] { return clicks.wait({1, 2}); });
  while (!clicks.deliver(2)) std::this_thread::yield();
  EXPECT_EQ(waited.get(), 2);
  EXPECT_FALSE(clicks.deliver(2));  // handled; the next wait has not begun

  clicks.close();
  EXPECT_EQ(clicks.wait({1}), std::nullopt);
}

}  // namespace
}  // namespace torvak
