/*
 * Runs the real Tray against fakes of the menu facility and the autostart store, fed either by the
 * agent's own source or by a scripted one. The tray runs on a thread of its own, so a test
 * publishes settings or clicks an item and then polls with waitFor until the result shows.
 * Settings are published under configMu; clicks pass through a ClickQueue to the tray's click task
 * and from there to the source. Each run has to be quit and waited for before the tray is
 * destroyed and the globals are cleared. The last test drives ClickQueue alone.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/event.h"
#include "common/mutex.h"
#include "link/connection_manager.h"
#include "settings/autostart.h"
#include "settings/config.h"
#include "shell/agent_tray_source.h"
#include "shell/click_queue.h"
#include "shell/kept_menu_facility.h"
#include "shell/status_icon.h"
#include "shell/tray_facility.h"
#include "shell/tray_menu_model.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

// Runs like the real facility (ready on a task of its own, exit on the loop's thread after a
// quit), keeps the menu as the real ones do, records what the tray shows, and lets the test
// click.
class FakeTray final : public KeptMenuFacility {
 public:
  // Blocks the calling thread until quit is requested. The ready task is joined before exit is
  // called, so the building of the menu is over by then, and the queue is closed first, which ends
  // a click task's wait with nullopt.
  void run(std::function<void()> ready, std::function<void()> exit) override {
    std::thread readyTask(std::move(ready));
    quitRequested_.wait();
    readyTask.join();
    clicks_.close();
    exit();
  }
  // Only signals and returns at once. Whoever wants to destroy the tray has to wait for the run
  // separately, as TearDown does.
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
    // The base class adds the item and gives the handle under which the tip is recorded. The
    // fake's own lock is taken after that call has returned, so it is not held while the base
    // class works.
    return withTooltip(KeptMenuFacility::addItem(title, tip), tip);
  }
  TrayItem addCheckItem(std::string_view title, std::string_view tip, bool checked) override {
    return withTooltip(KeptMenuFacility::addCheckItem(title, tip, checked), tip);
  }
  void update(TrayItem item) override {
    // The change is applied before it is counted, so a test that sees the count also finds the
    // entry updated.
    KeptMenuFacility::update(item);
    std::lock_guard lock(mu_);
    ++updates[item];
  }
  void showBalloon(std::string_view title, std::string_view text, BalloonIcon kind) override {
    std::lock_guard lock(mu_);
    balloons.push_back({std::string(title), std::string(text), kind});
  }
  std::optional<TrayItem> waitForClick() override {
    // Raised before the wait and lowered after the pause, so a value above zero means that a click
    // task is still inside this call and still uses the fake.
    ++waitingForClick;
    std::optional<TrayItem> click = clicks_.wait();
    if (!click) std::this_thread::sleep_for(20ms);  // a click task slow to see the end
    --waitingForClick;
    return click;
  }

  // Clicks the item as soon as the click task waits.
  void click(TrayItem item) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // A click is dropped while the click task is busy with the one before, so it is offered again
    // until somebody takes it. A failed assertion leaves only this helper, and the test goes on.
    while (!clicks_.deliver(item)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nobody waits for " << item;
      std::this_thread::sleep_for(1ms);
    }
  }
  void click(std::string_view title) { click(node(title).item); }

  // The menu as shown; the item of the menu with this title (an empty node when none).
  std::vector<TrayMenuModel::Node> shown() { return shownMenu(); }
  // Looks at the top level only; items inside a submenu are clicked by their position in children.
  // The result is a copy and does not follow later changes of the menu.
  TrayMenuModel::Node node(std::string_view title) {
    for (const TrayMenuModel::Node& found : shown()) {
      if (found.entry.title == title) return found;
    }
    return {};
  }
  std::string tooltipOf(TrayItem item) {
    std::lock_guard lock(mu_);
    // An item without a recorded tooltip, such as a separator, gives an empty string, because the
    // map creates the missing entry.
    return tooltips[item];
  }
  int updatesOf(TrayItem item) {
    std::lock_guard lock(mu_);
    return updates[item];
  }
  struct Balloon {
    std::string title, text;
    BalloonIcon icon;
    bool operator==(const Balloon&) const = default;
  };
  std::vector<Balloon> shownBalloons() {
    std::lock_guard lock(mu_);
    return balloons;
  }

  std::vector<uint8_t> icon;
  std::string tooltip;
  std::atomic<int> quitRequests{0};
  std::atomic<int> waitingForClick{0};  // click tasks inside waitForClick

 private:
  TrayItem withTooltip(TrayItem item, std::string_view tip) {
    std::lock_guard lock(mu_);
    tooltips[item] = tip;
    return item;
  }
  std::mutex mu_;
  std::map<TrayItem, std::string> tooltips;
  std::map<TrayItem, int> updates;
  std::vector<Balloon> balloons;
  Event quitRequested_;
  ClickQueue<TrayItem> clicks_;
};

class FakeAutoStart final : public AutoStartStore {
 public:
  Status enable() override { return change(true); }
  Status disable() override { return change(false); }
  bool isEnabled() override { return registered; }
  // A failure returns before the registration is touched, as a refused system call would. Both
  // fields are atomic because the tray calls in from its own threads while the test reads and sets
  // them.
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
template <typename Fake, typename... Made>
Fake& keptForTheProcess(Made&&... made) {
  // Each call makes a new object, so no test meets a fake that another one has used. A deque
  // leaves references to its earlier elements valid as it grows and does not move them, which the
  // mutexes inside the fakes would not allow. There is no lock: the fixtures call this from the
  // test's thread only.
  static auto* kept = new std::deque<Fake>();
  return kept->emplace_back(std::forward<Made>(made)...);
}

const std::string kAddKey = "\u2795 Přidat API klíč...";
const std::string kAutoStart = "Spouštět při startu Windows";
const std::string kNotify = "Zobrazovat upozornění";
const std::string kLogs = "Otevřít složku se záznamy";

using Node = TrayMenuModel::Node;
using Kind = TrayMenuModel::Kind;

// The tray running on a thread of the test, fed by the agent's source, with a manager as
// globalManager whose units can reach no service.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useSource(parts());
    {
      MutexLock lock(configMu);
      // The settings are global to the process, so whatever an earlier test left in them is
      // dropped before this one starts.
      globalConfig = Config{};
      publishSettingsToTray(globalConfig);
    }
    globalManager.store(&manager_);
  }
  void TearDown() override {
    // The order matters: the run uses the Tray object, so it is asked to quit and waited for
    // before the object goes, and the globals are cleared only after that. A test that never
    // started the tray has an empty optional and an invalid future, and both are passed over.
    if (trayObject_) trayObject_->quit();
    if (running_.valid()) running_.wait();
    trayObject_.reset();
    globalManager.store(nullptr);
    globalTraySource.store(nullptr);
  }

  AgentTraySource::Parts parts() {
    AgentTraySource::Parts made{&autoStart_, &desktop_, [this] { ++addKeyRuns_; }};
    // The actions run on the tray's threads, not the test's, so they share actions_ under a lock,
    // while addKeyRuns_ is atomic.
    made.setUnitEnabled = [this](const std::string& id, bool enabled) {
      std::lock_guard lock(actionsMu_);
      actions_.push_back((enabled ? "on " : "off ") + id);
    };
    made.removeUnit = [this](const std::string& id, const std::string& label) {
      std::lock_guard lock(actionsMu_);
      actions_.push_back("remove " + id + " " + label);
    };
    made.openLogFolder = [this] {
      std::lock_guard lock(actionsMu_);
      actions_.push_back("logs");
    };
    return made;
  }
  // A source of its own per test, with what it published so far.
  void useSource(AgentTraySource::Parts made) {
    AgentTraySource* before = source_;
    source_ = &keptForTheProcess<AgentTraySource>(std::move(made));
    globalTraySource.store(source_);
    // On the first call, from SetUp, there is no earlier source, and SetUp publishes the settings
    // itself once it has reset them. A source put in later has been told nothing yet, so it is
    // given the current settings here.
    if (before == nullptr) return;
    MutexLock lock(configMu);
    publishSettingsToTray(globalConfig);
  }

  void start() { start(*source_); }
  void start(TraySource& source) {
    trayObject_.emplace(tray_, source, notices_);
    // The run blocks until the tray quits and therefore gets its own thread. The future is what
    // TearDown waits on.
    running_ =
        std::async(std::launch::async, [this] { trayObject_->run(nullptr, [this] { ++exits_; }); });
    // This is the last entry of the menu, so once it is there, so are the top-level entries above
    // it. The first refresh may still be going on.
    waitFor([this] { return tray_.node("Ukončit").entry.title == "Ukončit"; });
  }

  template <typename Check>
  void waitFor(Check check) {
    // The limit is there to end a hang, not to measure speed: a passing check returns within about
    // a millisecond of becoming true. A failed assertion leaves only this function, so the caller
    // goes on with whatever state there is.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!check()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
  }

  // The submenus of the units, in menu order; empty while one is still being built (a
  // refresh adds a submenu's items one by one).
  std::vector<Node> unitMenus() {
    std::vector<Node> menus;
    for (const Node& node : tray_.shown()) {
      if (node.entry.kind != Kind::Submenu) continue;
      // A finished submenu has six entries: state, error, last import, separator, pause or resume,
      // remove. Giving back nothing for a shorter one keeps a waitFor on the number of menus
      // polling, and makes children[4] and children[5] safe to index afterwards.
      if (node.children.size() != 6) return {};
      menus.push_back(node);
    }
    return menus;
  }
  std::vector<std::string> titlesOf(const Node& submenu) {
    std::vector<std::string> titles;
    for (const Node& child : submenu.children) titles.push_back(child.entry.title);
    return titles;
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(actionsMu_);
    return actions_;
  }

  // Declared first, so it is set up before the other members and destroyed after them.
  testing::ScopedSettingsHome home_;
  ConnectionManager manager_{"ws://127.0.0.1:9/api/agent/ws"};
  FakeTray& tray_ = keptForTheProcess<FakeTray>();
  FakeAutoStart& autoStart_ = keptForTheProcess<FakeAutoStart>();
  testing::FakeDesktop& desktop_ = keptForTheProcess<testing::FakeDesktop>();
  AgentTraySource* source_ = nullptr;  // kept for the process: the click tasks use it
  // Given to the Tray in start, so a fixture that needs other timings has to set them before that.
  NoticeTimings notices_;
  std::optional<Tray> trayObject_;
  std::atomic<int> addKeyRuns_{0};
  std::atomic<int> exits_{0};
  std::future<void> running_;
  std::mutex actionsMu_;
  std::vector<std::string> actions_;
};

TEST_F(TrayTest, BuildsTheMenuAndShowsTheStateOfNoUnits) {
  // Set before the start, because the marks of both check boxes are expected from the first build
  // of the menu, without a click.
  autoStart_.registered = true;
  {
    MutexLock lock(configMu);
    globalConfig.ShowNotify = true;
    publishSettingsToTray(globalConfig);
  }
  start();

  std::vector<Node> items = tray_.shown();
  struct Expected {
    std::string title, tooltip;
    Kind kind;
    bool disabled, checked;
  };
  const std::vector<Expected> expected = {
      {"TORVAK Agent v1.5.0", "", Kind::Plain, true, false},
      {"", "", Kind::Separator, false, false},
      {"Žádné jednotky", "Připojené účetní jednotky", Kind::Plain, true, false},
      {"", "", Kind::Separator, false, false},
      {kLogs, "Otevřít složku se záznamy agenta", Kind::Plain, false, false},
      {kNotify, "Upozornit na odpojené jednotky a chyby importu", Kind::CheckBox, false, true},
      {"", "", Kind::Separator, false, false},
      {kAddKey, "Přidat novou účetní jednotku", Kind::Plain, false, false},
      {"", "", Kind::Separator, false, false},
      {kAutoStart, "Automaticky spustit agent při startu systému", Kind::CheckBox, false, true},
      {"", "", Kind::Separator, false, false},
      {"Ukončit", "Ukončit TORVAK Agent", Kind::Plain, false, false},
  };
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].entry.title, expected[i].title);
    EXPECT_EQ(tray_.tooltipOf(items[i].item), expected[i].tooltip);
    EXPECT_EQ(items[i].entry.kind, expected[i].kind);
    EXPECT_EQ(items[i].entry.disabled, expected[i].disabled);
    EXPECT_EQ(items[i].entry.checked, expected[i].checked);
  }
  // The refresh at the end of the build: no unit configured.
  waitFor([&] { return tray_.updatesOf(items[2].item) >= 2; });
  EXPECT_EQ(tray_.tooltip, "TORVAK Agent - Žádné jednotky");
  EXPECT_EQ(tray_.icon, createIcon(204, 0, 0));
}

TEST_F(TrayTest, StartWithWindowsChangesTheMarkTheRegistrationAndTheSettingsTogether) {
  start();
  std::string saved;

  // A refused registration has to leave the mark, the registration and the settings file as they
  // were. Nothing changes that could be waited for, so a click on another item serves as the
  // marker that the first has been handled.
  autoStart_.failing = true;
  tray_.click(kAutoStart);
  tray_.click(kAddKey);  // served only once the toggle is done
  waitFor([this] { return addKeyRuns_ == 1; });
  EXPECT_FALSE(tray_.node(kAutoStart).entry.checked);
  EXPECT_FALSE(autoStart_.registered);
  EXPECT_FALSE(testing::readFile(home_.settingsPath()).has_value());

  autoStart_.failing = false;
  tray_.click(kAutoStart);
  // The mark shows only once the registration has succeeded, so the registration can be checked
  // right after it. The file may be written later and gets a wait of its own.
  waitFor([this] { return tray_.node(kAutoStart).entry.checked; });
  EXPECT_TRUE(autoStart_.registered);
  waitFor([&] { return testing::readFile(home_.settingsPath()).has_value(); });
  EXPECT_NE(testing::readFile(home_.settingsPath())->find("\"autoStart\": true"),
            std::string::npos);

  tray_.click(kAutoStart);
  waitFor([this] { return !tray_.node(kAutoStart).entry.checked; });
  EXPECT_FALSE(autoStart_.registered);
  // Other threads write the settings, so the test reads them under their lock too.
  MutexLock lock(configMu);
  EXPECT_FALSE(globalConfig.AutoStart);
}

TEST_F(TrayTest, EachAddKeyClickRunsTheActionOnATaskOfItsOwn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  AgentTraySource::Parts held = parts();
  // Both runs of this action block on the same promise, so the count can reach 2 only if the
  // second click is served while the first action is still running. The shared future is captured
  // by value: the copy keeps its state alive for an action that wakes up when the test's locals
  // are already gone.
  held.addKey = [this, released] {
    ++addKeyRuns_;
    released.wait();  // like an open key-entry window
  };
  useSource(held);
  start();

  tray_.click(kAddKey);
  tray_.click(kAddKey);
  waitFor([this] { return addKeyRuns_ == 2; });
  release.set_value();
}

TEST_F(TrayTest, QuitRunsTheExitActionOnceBeforeTheRunReturns) {
  start();

  tray_.click("Ukončit");

  // The exit action comes before the end of the run, so the count read after this wait is final.
  running_.wait();
  EXPECT_EQ(exits_, 1);
  trayObject_->quit();  // a late request from the signal watcher changes nothing
  EXPECT_EQ(exits_, 1);
}

// The click task waits on the facility, which may be gone once the run has returned (a test's,
// or the system's among the process's last destructors).
TEST_F(TrayTest, NoClickTaskOutlivesTheTray) {
  start();

  trayObject_->quit();

  running_.wait();
  // The fake's click task lingers 20 ms after the queue is closed. A run that returned without
  // waiting for it would leave the count at 1 here.
  EXPECT_EQ(tray_.waitingForClick, 0);
}

// The last four characters differ between the keys, because a unit without a name is shown by
// them, as in …0001.
const std::string kAlpha = "tv_alpha0001";
const std::string kBeta = "tv_beta00002";
const std::string kDelta = "tv_delta0004";

// Replaces the whole list and publishes it under one lock. It neither opens connections nor asks
// for a refresh; tests that need those do so themselves. The caller must not hold configMu.
void setUnits(const std::vector<UnitConfig>& units) {
  MutexLock lock(configMu);
  globalConfig.Units = units;
  publishSettingsToTray(globalConfig);
}

UnitConfig unit(std::string key, std::string name, bool enabled) {
  UnitConfig made;
  made.APIKey = std::move(key);
  made.Name = std::move(name);
  made.Enabled = enabled;
  return made;
}

UnitConfig lockedUnit() {  // a key another Windows user protected
  // The plain key and the name stay at their defaults, so the tray has nothing but the protected
  // form to go by and must still show the unit.
  UnitConfig made;
  made.LockedAPIKey = "dpapi:AQAAANCMnd8BFdERjHoAwE";
  made.Enabled = true;
  return made;
}

TEST_F(TrayTest, EveryUnitOfTheSettingsHasASubmenuBelowTheStatusLineInTheirOrder) {
  setUnits({unit(kAlpha, "", true), unit(kBeta, "Beta & syn s.r.o.", false), lockedUnit()});
  manager_.AddConnection(kAlpha);  // as the agent run does for the enabled units
  // This manager tells nobody: the tray sees the failed attempt in its first look.
  waitFor([&] { return !manager_.GetStatuses().at(0).Error.empty(); });
  start();
  std::vector<Node> menus;
  // Three complete submenus are not enough to go on: the state line of the first also has to tell
  // of the disconnection, which shows that the failed attempt has reached the menu.
  waitFor([&] {
    menus = unitMenus();
    return menus.size() == 3 && menus[0].children[0].entry.title.starts_with("Odpojeno od ");
  });

  std::vector<Node> items = tray_.shown();
  // Positions 0 to 2 are the version, a separator and the status line. The three units take 3 to
  // 5, which puts the next separator at 6.
  ASSERT_EQ(items[3].entry.kind, Kind::Submenu);
  EXPECT_EQ(items[6].entry.kind, Kind::Separator) << "the units end above the log folder";
  EXPECT_EQ(menus[0].entry.title, "\U0001F534 …0001");
  std::vector<std::string> alpha = titlesOf(menus[0]);
  // Only the beginning is compared, since the rest is the reason the failed attempt gave; the
  // other lines are compared exactly.
  EXPECT_TRUE(alpha[1].starts_with("Chyba: Připojení selhalo: ")) << alpha[1];
  EXPECT_EQ(std::vector(alpha.begin() + 2, alpha.end()),
            (std::vector<std::string>{"Zatím žádný import", "", "Pozastavit", "Odebrat…"}));
  EXPECT_EQ(menus[1].entry.title, "\u26AA Beta & syn s.r.o.");
  EXPECT_EQ(titlesOf(menus[1]),
            (std::vector<std::string>{"Pozastaveno", "Bez chyby", "Zatím žádný import", "",
                                      "Obnovit", "Odebrat…"}));
  EXPECT_EQ(menus[2].entry.title, "\U0001F534 API klíč nelze přečíst");
  EXPECT_EQ(titlesOf(menus[2])[0], "API klíč nelze v tomto účtu Windows přečíst");
  for (const Node& menu : menus) {
    std::vector<bool> disabled;
    for (const Node& child : menu.children) disabled.push_back(child.entry.disabled);
    // The three lines that only inform are disabled. The separator at position 3 counts as
    // enabled, like the two actions below it.
    EXPECT_EQ(disabled, (std::vector<bool>{true, true, true, false, false, false}));
  }

  // A unit added while the agent runs comes last; one removed goes.
  {
    MutexLock lock(configMu);
    globalConfig.AddUnit(kDelta);
    // With the new unit at the end the list is alpha, Beta, the locked one, delta, so index 1 is
    // Beta. Three units remain, as many as before, so the wait below looks for the ending 0004 and
    // not just for the count.
    globalConfig.Units.erase(globalConfig.Units.begin() + 1);
    publishSettingsToTray(globalConfig);
  }
  manager_.AddConnection(kDelta);
  trayObject_->refresh();
  waitFor([&] {
    menus = unitMenus();
    return menus.size() == 3 && menus[2].entry.title.ends_with("0004");
  });
  EXPECT_EQ(menus[0].entry.title, "\U0001F534 …0001");
  EXPECT_EQ(menus[1].entry.title, "\U0001F534 API klíč nelze přečíst");
}

// A save holds configMu while it protects every key, one after another: with many units
// authenticating at start, the tray would show nothing for minutes, and a quit would wait.
TEST_F(TrayTest, TheTrayNeverWaitsForTheSettingsLock) {
  setUnits({unit(kAlpha, "Alfa", true), unit(kBeta, "Beta", false)});
  // Held until the test ends, so a tray that took this lock while building or refreshing would let
  // the waits below run out. setUnits takes it as well and therefore has to come first.
  MutexLock saving(configMu);
  start();
  std::vector<Node> menus;
  waitFor([&] {
    menus = unitMenus();
    return menus.size() == 2;
  });
  EXPECT_EQ(menus[1].entry.title, "\u26AA Beta");
  // Still under the lock: the call has to come back.
  trayObject_->refresh();
}

TEST_F(TrayTest, AUnitsItemsAskForItsPauseResumeAndRemovalAndTheFolderOpens) {
  setUnits({unit(kAlpha, "Alfa", true), unit(kBeta, "Beta", false)});
  start();
  std::vector<Node> menus;
  waitFor([&] {
    menus = unitMenus();
    return menus.size() == 2;
  });

  tray_.click(menus[0].children[4].item);  // Pozastavit
  tray_.click(menus[1].children[4].item);  // Obnovit
  tray_.click(menus[0].children[5].item);  // Odebrat…
  tray_.click(kLogs);
  waitFor([&] { return actions().size() == 4; });
  std::vector<std::string> done = actions();
  // The actions may finish in another order than the clicks, so the records are sorted before they
  // are compared. Pause and resume pass the wanted state, and the removal also passes the unit's
  // label.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"logs", "off " + kAlpha, "on " + kBeta,
                                            "remove " + kAlpha + " Alfa"}));
}

TEST_F(TrayTest, ShowingNotificationsIsSavedWithTheMark) {
  start();
  EXPECT_FALSE(tray_.node(kNotify).entry.checked);

  tray_.click(kNotify);
  // The file is the last thing to change, so once it is there the mark can be checked without a
  // wait.
  waitFor([&] { return testing::readFile(home_.settingsPath()).has_value(); });
  EXPECT_TRUE(tray_.node(kNotify).entry.checked);
  EXPECT_NE(testing::readFile(home_.settingsPath())->find("\"showNotify\": true"),
            std::string::npos);

  {
    MutexLock lock(configMu);
    // Makes the next save fail with this text, which the message shown to the user has to repeat.
    globalConfig.SaveRefusal = "soubor je jen ke čtení";
  }
  tray_.click(kNotify);
  waitFor([&] { return !desktop_.messagesNow().empty(); });
  EXPECT_EQ(desktop_.messagesNow()[0],
            (testing::ShownMessage{"TORVAK Agent - Chyba",
                                   "Chyba při ukládání konfigurace: soubor je jen ke čtení", 16}));
  // Unlike a refused autostart, a failed save does not take the click back: the mark and the
  // running settings say no, while the file keeps the earlier true.
  EXPECT_FALSE(tray_.node(kNotify).entry.checked);
  EXPECT_NE(testing::readFile(home_.settingsPath())->find("\"showNotify\": true"),
            std::string::npos);
  MutexLock lock(configMu);
  EXPECT_FALSE(globalConfig.ShowNotify) << "this run follows the mark";
}

// A save that failed, also before the tray was up (the first key's): the status line says so
// until the settings are saved.
TEST_F(TrayTest, TheStatusLineTellsOfSettingsNotSavedUntilTheyAre) {
  // Published before the tray exists, so the source has to keep the text until the tray first
  // looks.
  source_->publishUnsavedSettings("rename /x/TORVAK/agent-config.json: Device or resource busy");
  start();
  const std::string notSaved =
      "Žádné jednotky – Změny nastavení zatím nejsou uloženy (agent to "
      "zkusí znovu): Device or resource busy";
  waitFor([&] { return tray_.shown()[2].entry.title == notSaved; });
  // An empty text means that everything is saved. No refresh is asked for here, so the source
  // itself has to bring the tray to look again.
  source_->publishUnsavedSettings("");
  waitFor([&] { return tray_.shown()[2].entry.title == "Žádné jednotky"; });
}

// Units that reach no service and try again only after an hour: nothing but the tray's own
// timer can find them down for long.
class NoticeTest : public TrayTest {
 protected:
  void SetUp() override {
    // The base class puts its own manager into globalManager, so the quiet one can only be stored
    // after this call. The timings below still come in time, since start has not been called.
    TrayTest::SetUp();
    globalManager.store(&quiet_);
    notices_ = {std::chrono::milliseconds(100), std::chrono::hours(1)};
  }
  static LinkOptions hourlyAttempts() {
    LinkOptions options;
    // With both the first delay and its limit at an hour, a unit makes one attempt and then stays
    // down without any further event during the test.
    options.timings.backoffFirst = options.timings.backoffLimit = std::chrono::hours(1);
    return options;
  }
  ConnectionManager quiet_{"ws://127.0.0.1:9/api/agent/ws", hourlyAttempts()};
};

TEST_F(NoticeTest, AUnitDownForLongIsToldOfOnce) {
  setUnits({unit(kAlpha, "Alfa", true)});
  {
    MutexLock lock(configMu);
    globalConfig.ShowNotify = true;
    publishSettingsToTray(globalConfig);
  }
  quiet_.AddConnection(kAlpha);
  // Waiting for the failed attempt first makes sure that the reason is known by the time the
  // notice is written.
  waitFor([&] { return !quiet_.GetStatuses().at(0).Error.empty(); });  // its one attempt
  start();

  waitFor([&] { return !tray_.shownBalloons().empty(); });
  FakeTray::Balloon told = tray_.shownBalloons()[0];
  EXPECT_EQ(told.title, "Jednotka odpojena");
  EXPECT_TRUE(told.text.starts_with("Jednotka Alfa je odpojena od ")) << told.text;
  // The notice has two parts: a sentence with the unit and the time, then the reason on a new
  // line.
  EXPECT_NE(told.text.find(".\nPřipojení selhalo: "), std::string::npos) << told.text;
  EXPECT_EQ(told.icon, BalloonIcon::Warning);
  // The unit is still down in each of these looks, and the same outage must not be told of again.
  for (int i = 0; i < 3; ++i) trayObject_->refresh();
  EXPECT_EQ(tray_.shownBalloons().size(), 1u);
}

TEST_F(NoticeTest, NothingIsToldWhenTheUserSaidNo) {
  setUnits({unit(kAlpha, "Alfa", true)});
  quiet_.AddConnection(kAlpha);
  start();
  // The unit has to be down for more than 200 ms, twice the 100 ms set by the fixture, so that a
  // notice would be due if the user wanted one. ShowNotify stays at its default, which is off.
  waitFor([&] {
    std::vector<ConnectionStatus> statuses = quiet_.GetStatuses();
    return !statuses.empty() && !statuses[0].Error.empty() &&
           std::chrono::system_clock::now() - statuses[0].Since > std::chrono::milliseconds(200);
  });
  trayObject_->refresh();
  EXPECT_TRUE(tray_.shownBalloons().empty());
}

// A source other than the agent in this process, as one reached from outside would be: it
// says what it says, tells of its changes when told to, and records what it is asked for.
class ScriptedSource final : public TraySource {
 public:
  // The look is stored and its lock released before the watcher is called, so a watcher that looks
  // at once on the same thread does not block itself. The second lock is held during the call:
  // watch cannot replace the watcher in the middle of it, and the watcher must not call watch or
  // tell.
  void tell(TrayLook next) {
    {
      std::lock_guard lock(lookMu_);
      look_ = std::move(next);
    }
    std::lock_guard lock(watchMu_);
    if (watcher_) watcher_();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(lookMu_);
    return asked_;
  }

  // Empty until the first tell, which stands for a source that has nothing to say yet.
  std::optional<TrayLook> look() override {
    std::lock_guard lock(lookMu_);
    return look_;
  }
  void watch(std::function<void()> onChange) override {
    std::lock_guard lock(watchMu_);
    watcher_ = std::move(onChange);
  }
  void addKey() override { ask("add key"); }
  void setUnitEnabled(const std::string& id, bool enabled) override {
    ask((enabled ? "on " : "off ") + id);
  }
  void removeUnit(const std::string& id, const std::string& label) override {
    ask("remove " + id + " " + label);
  }
  void openLogFolder() override { ask("logs"); }
  bool startsAtLogOn() override { return false; }
  bool setStartAtLogOn(bool on) override {
    // The request succeeds while startsAtLogOn goes on saying false, so a mark that appears after
    // the click comes from this answer.
    ask(on ? "start at log-on" : "not at log-on");
    return true;
  }
  void setShowNotify(bool show) override { ask(show ? "notify" : "quiet"); }
  void resumed() override { ask("resumed"); }

 private:
  void ask(std::string what) {
    std::lock_guard lock(lookMu_);
    asked_.push_back(std::move(what));
  }
  std::mutex lookMu_;
  std::optional<TrayLook> look_;
  std::vector<std::string> asked_;
  std::mutex watchMu_;
  std::function<void()> watcher_;
};

// The tray with no agent in its process: no globalManager, no settings published, only what
// its source gives.
class TrayFromAnotherSourceTest : public TrayTest {
 protected:
  void SetUp() override {
    // The base class stores a manager and a source in the globals, and both are taken out again.
    // Whatever the tray then shows can only come from the source passed to start.
    TrayTest::SetUp();
    globalManager.store(nullptr);
    globalTraySource.store(nullptr);
  }
  ScriptedSource& scripted_ = keptForTheProcess<ScriptedSource>();
};

TEST_F(TrayFromAnotherSourceTest, ItsLooksShowAndItsChangesShowUnasked) {
  WallTime now = std::chrono::system_clock::now();
  ConnectionStatus alpha;
  alpha.APIKey = kAlpha;
  alpha.UnitName = "Alfa a.s.";
  alpha.Connected = true;
  alpha.Since = now - std::chrono::minutes(5);
  alpha.LastImport = ImportOutcome{now, true, "FV-12", "", "r1", 1};
  // The settings give no name for alpha, so the name in its title has to come from the
  // connection's status.
  const std::vector<TrayUnit> units = {{kAlpha, "", true, true}, {kBeta, "Beta", false, true}};
  scripted_.tell({units, {alpha}, true, ""});
  start(scripted_);
  std::vector<Node> menus;
  waitFor([&] {
    menus = unitMenus();
    return menus.size() == 2;
  });
  // The paused Beta has no status and is not counted, so this is one unit of one, in the form with
  // its name and not as 1/2.
  EXPECT_EQ(tray_.tooltip, "TORVAK Agent - Připojeno: Alfa a.s.");
  EXPECT_EQ(tray_.shown()[2].entry.title, "\U0001F7E2 Alfa a.s.");
  EXPECT_TRUE(tray_.node(kNotify).entry.checked);
  EXPECT_EQ(menus[0].entry.title, "\U0001F7E2 Alfa a.s.");
  EXPECT_TRUE(menus[0].children[0].entry.title.starts_with("Připojeno od "))
      << titlesOf(menus[0])[0];
  EXPECT_TRUE(menus[0].children[2].entry.title.ends_with(", doklad FV-12"));
  EXPECT_EQ(titlesOf(menus[1])[0], "Pozastaveno");

  // Refused, and the source no longer gives the name nor the import: the tray keeps both.
  ConnectionStatus refused;
  refused.APIKey = kAlpha;
  refused.Error = "Neplatný API klíč";
  refused.Refused = true;
  refused.Since = now;
  scripted_.tell({units, {refused}, true, "rename /x/agent-config.json: busy"});
  waitFor([&] {
    menus = unitMenus();
    return menus.size() == 2 && menus[0].entry.title == "\U0001F534 Alfa a.s.";
  });
  EXPECT_TRUE(menus[0].children[0].entry.title.starts_with("Odmítnuto službou od "));
  EXPECT_EQ(menus[0].children[1].entry.title, "Chyba: Neplatný API klíč");
  EXPECT_TRUE(menus[0].children[2].entry.title.ends_with(", doklad FV-12"));
  // The submenu may change before the tooltip does, so the tooltip is waited for separately.
  waitFor([&] { return tray_.tooltip == "TORVAK Agent - Odpojeno"; });
  EXPECT_EQ(tray_.shown()[2].entry.title,
            "\U0001F534 Neplatný API klíč – Změny nastavení zatím nejsou uloženy (agent to "
            "zkusí znovu): busy");
}

TEST_F(TrayFromAnotherSourceTest, EveryItemAsksTheSource) {
  // There are no statuses, so the submenus come from the units alone, and the look says that
  // notifications are off.
  scripted_.tell({{{kAlpha, "Alfa", true, true}, {kBeta, "Beta", false, true}}, {}, false, ""});
  start(scripted_);
  std::vector<Node> menus;
  waitFor([&] {
    menus = unitMenus();
    return menus.size() == 2;
  });

  tray_.click(menus[0].children[4].item);  // Pozastavit
  tray_.click(menus[1].children[4].item);  // Obnovit
  tray_.click(menus[1].children[5].item);  // Odebrat…
  tray_.click(kLogs);
  tray_.click(kAddKey);
  tray_.click(kAutoStart);
  tray_.click(kNotify);
  // One request for each of the seven clicks. They may arrive in another order than they were
  // clicked, hence the sorting.
  waitFor([&] { return scripted_.asked().size() == 7; });
  std::vector<std::string> asked = scripted_.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"add key", "logs", "notify", "off " + kAlpha, "on " + kBeta,
                                      "remove " + kBeta + " Beta", "start at log-on"}));
  // The source has told no new look since the start, and its last one had notifications off, so
  // both marks come from the clicks.
  EXPECT_TRUE(tray_.node(kAutoStart).entry.checked);
  EXPECT_TRUE(tray_.node(kNotify).entry.checked);
}

TEST(ClickQueue, DropsAClickWhileNobodyWaits) {
  ClickQueue<int> clicks;
  EXPECT_FALSE(clicks.deliver(1));

  // Delivery succeeds only once the other thread is inside wait, so the loop offers the click
  // until then. The waiter gets 2, which shows that the earlier 1 was dropped and not kept for it.
  std::future<std::optional<int>> waited =
      std::async(std::launch::async, [&clicks] { return clicks.wait(); });
  while (!clicks.deliver(2)) std::this_thread::yield();
  EXPECT_EQ(waited.get(), 2);
  EXPECT_FALSE(clicks.deliver(2));  // handled; the next wait has not begun

  clicks.close();
  // A wait that begins after the closing returns at once without a click; this is how a click task
  // learns that it should end.
  EXPECT_EQ(clicks.wait(), std::nullopt);
}

}  // namespace
}  // namespace torvak
