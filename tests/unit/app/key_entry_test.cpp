/*
 * Plays the two ways of typing in a key, promptForFirstKey at a first start and handleAddKey later
 * on, and checks the boxes, the units in memory and in the file, the registration for automatic
 * start and the keys connected. Scene resets the shared globalConfig and supplies a fake desktop,
 * whose answers stand for what the user types, and a fake registration. ScopedManager fills
 * globalManager where a test needs connections. Unless a test replaces the callbacks, each box,
 * window and registration also checks that configMu is free, because a real window stays open
 * until the user answers and would block everyone else needing the settings.
 */
#include "app/key_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/mutex.h"
#include "link/connection_manager.h"
#include "settings/config.h"
#include "settings/config_json.h"
#include "settings/key_protection.h"
#include "shell/message_box.h"
#include "test_support.h"

namespace torvak {
namespace {

using testing::AskedInput;
using testing::ShownMessage;

// Both ways of entering a key are expected to open this same window.
const AskedInput kWindow{"TORVAK Agent - Nastavení",
                         "Vítejte! Pro připojení zadejte API klíč.\n\nAPI klíč najdete v TORVAK: "
                         "Nastavení → TORVAK Agent",
                         ""};

// Shown when the window is cancelled at the first start. Cancelling handleAddKey shows nothing.
const ShownMessage kAddLater{
    "TORVAK Agent",
    "Agent běží na pozadí.\n\nAPI klíč můžete přidat později:\nKlikněte "
    "pravým tlačítkem na ikonu TORVAK\nv system tray (u hodin vpravo dole).",
    kMessageInformation};
const ShownMessage kFirstInvalid{"TORVAK Agent - Chyba",
                                 "Neplatný API klíč.\n\nAPI klíč musí začínat 'tv_'\n\nMůžete ho "
                                 "přidat později přes ikonu v system tray.",
                                 kMessageError};
const ShownMessage kFirstAdded{"TORVAK Agent",
                               "API klíč byl přidán!\n\nAgent se připojuje k TORVAK.\nIkonu "
                               "najdete v system tray (u hodin).",
                               kMessageInformation};
// Promises the automatic start, so it may appear only when the registration succeeded; otherwise
// kFirstAdded is shown.
const ShownMessage kFirstAddedWithAutoStart{
    "TORVAK Agent",
    "API klíč byl přidán!\n\nAgent se připojuje k TORVAK.\nIkonu najdete v system tray (u "
    "hodin).\n\nAgent se bude spouštět automaticky při startu Windows.",
    kMessageInformation};
const ShownMessage kTrayInvalid{
    "TORVAK Agent - Chyba",
    "Neplatný API klíč.\n\nAPI klíč musí začínat 'tv_' a můžete ho získat v TORVAK aplikaci.",
    kMessageError};
const ShownMessage kTrayAdded{"TORVAK Agent", "API klíč byl přidán.\nAgent se připojuje...",
                              kMessageInformation};
const ShownMessage kAlreadyAdded{"TORVAK Agent", "Tento API klíč je již přidán.",
                                 kMessageInformation};

// Only the start of the text is fixed; behind it comes the reason why the save failed.
constexpr std::string_view kSaveFailedPrefix = "Chyba při ukládání konfigurace: ";

// Asked from another thread: a thread may not try a lock that it might hold itself.
bool configLockIsFree() {
  // Needs no lock of its own: join ends the other thread before the value is read.
  bool free = false;
  std::thread([&] {
    if (configMu.try_lock()) {
      free = true;
      configMu.unlock();
    }
  }).join();
  return free;
}

// Counts the registrations and answers each with result, which is success unless a test sets an
// error. onEnable runs before the answer is given, so a test can look at the file and the lock at
// that very moment.
class FakeAutoStart final : public AutoStartStore {
 public:
  Status enable() override {
    ++enables;
    if (onEnable) onEnable();
    return result;
  }
  Status disable() override {
    ADD_FAILURE() << "nothing here removes the registration";
    return {};
  }
  bool isEnabled() override { return enables > 0 && result.ok(); }

  Status result;
  int enables = 0;
  std::function<void()> onEnable;
};

// A manager whose clients try a port where nothing listens: enough to see which keys it was
// asked to connect. Installed as globalManager for the scope.
class ScopedManager {
 public:
  ScopedManager() : manager_(std::make_unique<ConnectionManager>("ws://127.0.0.1:9/api/agent/ws")) {
    globalManager.store(manager_.get());
  }
  ScopedManager(const ScopedManager&) = delete;
  ScopedManager& operator=(const ScopedManager&) = delete;
  // The destructor's body runs before manager_ is destroyed, so globalManager never points to a
  // manager that is gone.
  ~ScopedManager() { globalManager.store(nullptr); }

  // Lists the keys the manager has clients for, whether or not they got through; with nothing
  // listening, none is expected to.
  std::vector<std::string> keys() {
    std::vector<std::string> keys;
    for (const ConnectionStatus& status : manager_->GetStatuses()) keys.push_back(status.APIKey);
    return keys;
  }

 private:
  std::unique_ptr<ConnectionManager> manager_;
};

// One start of the agent's flows: a settings folder of its own, a fresh globalConfig as the
// entry leaves it for a new file, a fake desktop and a fake registration. Every box, window and
// registration checks that configMu is free at that moment.
struct Scene {
  Scene() {
    {
      // globalConfig outlives a test, so units left by the one before have to be cleared.
      MutexLock lock(configMu);
      globalConfig = Config{};
      globalConfig.ServerURL = std::string(DefaultServerURL);
    }
    auto lockFree = [] { EXPECT_TRUE(configLockIsFree()) << "shown or registered under configMu"; };
    desktop.onShow = lockFree;
    autoStart.onEnable = lockFree;
  }

  // Fills memory and file alike, as after a normal start with these units.
  void storeUnits(const std::vector<std::pair<std::string, bool>>& units) {
    MutexLock lock(configMu);
    for (const auto& [key, enabled] : units) {
      globalConfig.AddUnit(key);
      // The unit AddUnit has just appended is the last one.
      globalConfig.Units.back().Enabled = enabled;
    }
    ASSERT_TRUE(SaveConfig(globalConfig).ok());
  }

  // The settings file's name taken by a folder, so that every save fails.
  void breakSaving() { testing::writeFile(home.settingsPath() + "/keep", "x"); }

  std::optional<std::string> file() { return testing::readFile(home.settingsPath()); }

  // The stored record with its keys unprotected; absent when there is no file.
  std::optional<Config> stored() {
    // Absent also when the content cannot be decoded, and when a folder has the file's name as
    // after breakSaving.
    std::optional<std::string> content = file();
    if (!content) return std::nullopt;
    Result<Config> config = decodeConfig(*content);
    if (!config.ok()) return std::nullopt;
    for (UnitConfig& unit : config.value().Units)
      unit.APIKey = unprotectAPIKey(unit.APIKey).value();
    return config.value();
  }

  std::vector<std::string> storedKeys() {
    std::optional<Config> config = stored();
    std::vector<std::string> keys;
    if (config) {
      for (const UnitConfig& unit : config->Units) keys.push_back(unit.APIKey);
    }
    return keys;
  }

  std::vector<std::string> keysInMemory() {
    MutexLock lock(configMu);
    std::vector<std::string> keys;
    for (const UnitConfig& unit : globalConfig.Units) {
      // Only keys named tv_disabled may be switched off, so a key that a flow adds without
      // enabling it fails in any test that calls this.
      EXPECT_TRUE(unit.Enabled || unit.APIKey.starts_with("tv_disabled")) << unit.APIKey;
      keys.push_back(unit.APIKey);
    }
    return keys;
  }

  bool autoStartInMemory() {
    MutexLock lock(configMu);
    return globalConfig.AutoStart;
  }

  testing::ScopedSettingsHome home;
  testing::FakeDesktop desktop;
  FakeAutoStart autoStart;
};

using Keys = std::vector<std::string>;

// Where two threads wait for each other. Not std::latch: in the mingw build's standard library
// its wait can miss the wake-up and block for good.
class Meeting {
 public:
  // The count is changed and tested under mu_, so the first thread cannot miss the second one's
  // signal, even if that comes before it starts waiting. Good for one meeting only: arrived_ is
  // never set back, and later calls return at once.
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    if (++arrived_ == 2) everyone_.notify_all();
    everyone_.wait(lock, [this] { return arrived_ >= 2; });
  }

 private:
  std::mutex mu_;
  std::condition_variable everyone_;
  int arrived_ = 0;  // guarded by mu_
};

struct FirstStartCase {
  const char* name;
  std::string typed;
  bool registrationWorks;
  ShownMessage box;
  Keys keys;  // in memory and in the file
};

TEST(FirstKey, EachAnswerEndsInItsBoxAndAValidKeyIsStoredTrimmedAndRegistered) {
  const FirstStartCase cases[] = {
      {"cancelled", "", true, kAddLater, {}},
      {"only blanks", " \t\u00A0 ", true, kFirstInvalid, {}},
      {"blanks around", " \ttv_1234567\u00A0\n", true, kFirstAddedWithAutoStart, {"tv_1234567"}},
      {"registration fails", "tv_1234567", false, kFirstAdded, {"tv_1234567"}},
      {"ten bytes", "tv_1234567", true, kFirstAddedWithAutoStart, {"tv_1234567"}},
      {"nine bytes", "tv_123456", true, kFirstInvalid, {}},
      {"long enough only with its blanks", "  tv_123456  ", true, kFirstInvalid, {}},
      {"upper-case prefix", "TV_1234567", true, kFirstInvalid, {}},
  };
  for (const FirstStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.desktop.answers = {c.typed};
    if (!c.registrationWorks) scene.autoStart.result = Error{ErrorKind::Io, "refused"};
    // Replaces the scene's own callback, so the lock check is repeated here. The key must already
    // be in the file at this point: a registration that hangs or fails then cannot lose it.
    scene.autoStart.onEnable = [&] {
      EXPECT_TRUE(configLockIsFree());
      EXPECT_EQ(scene.storedKeys(), c.keys) << "the key is saved before the registration";
    };

    promptForFirstKey(scene.desktop, scene.autoStart);

    EXPECT_EQ(scene.desktop.asked, std::vector{kWindow});
    EXPECT_EQ(scene.desktop.messages, std::vector{c.box});
    EXPECT_EQ(scene.keysInMemory(), c.keys);
    EXPECT_EQ(scene.storedKeys(), c.keys);
    bool added = !c.keys.empty();
    EXPECT_EQ(scene.autoStart.enables, added ? 1 : 0) << "only a valid key registers";
    EXPECT_EQ(scene.autoStartInMemory(), added && c.registrationWorks);
    if (added) {
      // The outcome of the registration has to reach the file as well, though the key was saved
      // before it was known.
      EXPECT_EQ(scene.stored()->AutoStart, c.registrationWorks);
      EXPECT_TRUE(scene.stored()->Units[0].Enabled);
    } else {
      EXPECT_EQ(scene.file(), std::nullopt) << "nothing is saved";
    }
  }
}

// At the first start a failed save changes nothing the user sees: the registration is still made
// and the box still reports success. handleAddKey, in contrast, reports the error.
TEST(FirstKey, AFailedSaveIsNotReportedAndTheUnitStaysInMemory) {
  for (bool registrationWorks : {true, false}) {
    Scene scene;
    scene.breakSaving();
    scene.desktop.answers = {"tv_1234567"};
    if (!registrationWorks) scene.autoStart.result = Error{ErrorKind::Io, "refused"};

    promptForFirstKey(scene.desktop, scene.autoStart);

    EXPECT_EQ(scene.desktop.messages,
              std::vector{registrationWorks ? kFirstAddedWithAutoStart : kFirstAdded});
    EXPECT_EQ(scene.keysInMemory(), Keys{"tv_1234567"}) << "the agent run connects it";
    EXPECT_EQ(scene.autoStartInMemory(), registrationWorks);
    EXPECT_EQ(scene.stored(), std::nullopt);
  }
}

// A failed registration leaves AutoStart as it was instead of setting it to false. Only a success
// changes it, so the true from the file survives the save.
TEST(FirstKey, AnEarlierAutoStartIsKeptWhenTheRegistrationFails) {
  Scene scene;
  {
    MutexLock lock(configMu);
    globalConfig.AutoStart = true;  // a hand-edited file without units
  }
  scene.desktop.answers = {"tv_1234567"};
  scene.autoStart.result = Error{ErrorKind::Io, "refused"};
  promptForFirstKey(scene.desktop, scene.autoStart);
  EXPECT_EQ(scene.desktop.messages, std::vector{kFirstAdded});
  EXPECT_TRUE(scene.autoStartInMemory());
  EXPECT_TRUE(scene.stored()->AutoStart);
}

struct TrayCase {
  const char* name;
  std::string typed;
  std::vector<ShownMessage> boxes;
  Keys connected;  // also the key added to the two already stored
};

// Both stored keys have to be found again, the disabled one too. " tv_disabled1" is trimmed,
// matches and gives kAlreadyAdded; the unchanged file shows that it is not switched on by the way.
TEST(TrayKey, EachAnswerEndsInItsBoxAndANewKeyIsStoredAndConnected) {
  const TrayCase cases[] = {
      {"cancelled", "", {}, {}},
      {"ten bytes", "tv_1234567", {kTrayAdded}, {"tv_1234567"}},
      // Trimmed like the other two ways: untrimmed, the key could never authenticate.
      {"blanks around", " tv_1234567\u00A0\r\n", {kTrayAdded}, {"tv_1234567"}},
      {"only blanks", "   ", {kTrayInvalid}, {}},
      {"nine bytes", "tv_123456", {kTrayInvalid}, {}},
      {"other prefix", "xx_1234567", {kTrayInvalid}, {}},
      {"already stored", "tv_7654321", {kAlreadyAdded}, {}},
      {"already stored, disabled", " tv_disabled1", {kAlreadyAdded}, {}},
  };
  for (const TrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.storeUnits({{"tv_7654321", true}, {"tv_disabled1", false}});
    std::optional<std::string> before = scene.file();
    // Starts without clients even though two units are stored, so keys() lists exactly what this
    // one call connected.
    ScopedManager manager;
    scene.desktop.answers = {c.typed};

    handleAddKey(scene.desktop);

    EXPECT_EQ(scene.desktop.asked, std::vector{kWindow});
    EXPECT_EQ(scene.desktop.messages, c.boxes);
    EXPECT_EQ(manager.keys(), c.connected);
    Keys keys{"tv_7654321", "tv_disabled1"};
    // A new key belongs at the end, behind the two stored ones; for the other cases connected is
    // empty and the list stays as it was.
    keys.insert(keys.end(), c.connected.begin(), c.connected.end());
    EXPECT_EQ(scene.keysInMemory(), keys);
    EXPECT_EQ(scene.storedKeys(), keys);
    if (c.connected.empty()) {
      EXPECT_EQ(scene.file(), before) << "nothing is saved";
    }
    EXPECT_EQ(scene.autoStart.enables, 0);
  }
}

TEST(TrayKey, WithoutAManagerTheKeyIsStoredOnly) {
  Scene scene;
  // The flow must cope with a null manager, and the test proves that only if no earlier test left
  // one installed.
  ASSERT_EQ(globalManager.load(), nullptr);
  scene.desktop.answers = {"tv_1234567"};
  handleAddKey(scene.desktop);
  EXPECT_EQ(scene.desktop.messages, std::vector{kTrayAdded});
  EXPECT_EQ(scene.storedKeys(), Keys{"tv_1234567"});
}

TEST(TrayKey, AFailedSaveIsReportedAndNothingIsConnected) {
  Scene scene;
  scene.breakSaving();
  ScopedManager manager;
  // One answer for each of the two calls below.
  scene.desktop.answers = {"tv_1234567", "tv_1234567"};

  handleAddKey(scene.desktop);

  ASSERT_EQ(scene.desktop.messages.size(), 1u);
  const ShownMessage& box = scene.desktop.messages[0];
  EXPECT_EQ(box.title, "TORVAK Agent - Chyba");
  EXPECT_EQ(box.flags, kMessageError);
  EXPECT_TRUE(box.text.starts_with(kSaveFailedPrefix)) << box.text;
  // The file name is not in the fixed prefix, so finding it shows that the reason was passed on to
  // the user.
  EXPECT_NE(box.text.find("agent-config.json"), std::string::npos) << "the platform's own text";
  EXPECT_TRUE(manager.keys().empty());
  EXPECT_EQ(scene.keysInMemory(), Keys{"tv_1234567"}) << "kept for the next save by anyone";

  // The unit kept in memory makes the same key a known one, although the file never received it.
  // The second try therefore ends before any save or connection.
  handleAddKey(scene.desktop);
  EXPECT_EQ(scene.desktop.messages.back(), kAlreadyAdded);
  EXPECT_TRUE(manager.keys().empty());
}

// The run that could not read the settings file at start: its record refuses every save, and
// the box tells the user why the key was not stored.
TEST(TrayKey, AKeyForSettingsThatCouldNotBeReadIsRefusedWithTheReason) {
  Scene scene;
  // Has to come before the record is replaced: it saves globalConfig, and that would be refused
  // once SaveRefusal is set. Afterwards the file holds a unit that memory knows nothing of, which
  // a save would wipe out.
  scene.storeUnits({{"tv_1111111", true}});  // what the file still holds
  {
    MutexLock lock(configMu);
    globalConfig = Config{};
    globalConfig.ServerURL = std::string(DefaultServerURL);
    globalConfig.SaveRefusal = "soubor nastavení se nepodařilo přečíst";
  }
  std::optional<std::string> before = scene.file();
  ScopedManager manager;
  scene.desktop.answers = {"tv_1234567"};

  handleAddKey(scene.desktop);

  // SaveRefusal is shown word for word behind the prefix.
  const ShownMessage refused{
      "TORVAK Agent - Chyba",
      std::string(kSaveFailedPrefix) + "soubor nastavení se nepodařilo přečíst", kMessageError};
  EXPECT_EQ(scene.desktop.messages, std::vector{refused});
  EXPECT_EQ(scene.file(), before);
  EXPECT_TRUE(manager.keys().empty());
}

// Two clicks of the add-key item, both answered with the same key: whichever comes second must
// see the first one's unit. Run many times, so that either order and a close race both occur.
TEST(TrayKey, TwoTasksAddingTheSameKeyEndWithOneUnit) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Scene scene;
    ScopedManager manager;
    // Which thread gets which answer is left open. One has blanks, so the two match only if both
    // are trimmed before the comparison.
    scene.desktop.answers = {"tv_1234567", " tv_1234567 "};
    Meeting bothAsked;
    std::atomic<int> shown{0};
    // The first two shows are the two windows: each waits for the other there.
    scene.desktop.onShow = [&] {
      if (shown++ < 2) bothAsked.arriveAndWait();
    };

    std::thread first([&] { handleAddKey(scene.desktop); });
    std::thread second([&] { handleAddKey(scene.desktop); });
    first.join();
    second.join();

    std::vector<ShownMessage> boxes = scene.desktop.messages;
    // The boxes arrive in either order, so they are sorted by text: "API klíč..." comes before
    // "Tento...".
    std::sort(boxes.begin(), boxes.end(),
              [](const ShownMessage& a, const ShownMessage& b) { return a.text < b.text; });
    EXPECT_EQ(boxes, (std::vector{kTrayAdded, kAlreadyAdded}));
    EXPECT_EQ(scene.keysInMemory(), Keys{"tv_1234567"});
    EXPECT_EQ(scene.storedKeys(), Keys{"tv_1234567"});
    // One client only: the task that came second must not connect the key again.
    EXPECT_EQ(manager.keys(), Keys{"tv_1234567"});
  }
}

}  // namespace
}  // namespace torvak
