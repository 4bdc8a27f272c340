/*
 * Runs a real ConnectionManager against the service simulator and compares what both sides saw. A
 * test tells the simulator which keys it knows and how to misbehave, adds a connection, then polls
 * until the expected state shows. The agent's side is read from the manager's statuses and from
 * the refreshes its callback records; the service's side from the simulator's lists of connections
 * and events. Handlers near the end stand in for the import of documents, so that results, lost
 * connections and the journal can be followed from request to answer.
 */
#include "link/websocket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/mutex.h"
#include "link/connection_manager.h"
#include "link/task_pool.h"
#include "service_control.h"
#include "settings/config.h"
#include "settings/config_json.h"
#include "settings/key_protection.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ServiceControl;

// The limits depend on one another: at a "ping" each 0.2 s about five arrive within the 1 s read
// limit, so a healthy link survives and a silent one is given up soon. The back-off runs 50, 100,
// 200, 400 ms and stays there.
LinkTimings shortTimings() {
  LinkTimings timings;
  timings.handshake = 3s;
  timings.auth = 500ms;
  timings.read = 1s;  // the simulator sends "ping" every 0.2 s
  timings.ping = 100ms;
  timings.write = 2s;
  timings.backoffFirst = 50ms;
  timings.backoffLimit = 400ms;
  timings.resultHold = 30s;
  return timings;
}

// Every refresh, with the statuses seen at that moment.
class Refreshes {
 public:
  // The statuses are fetched before mu_ is taken, so the lock covers the append alone and is not
  // held during a call into the manager.
  void record(ConnectionManager& manager) {
    auto statuses = manager.GetStatuses();
    std::lock_guard lock(mu_);
    seen_.push_back({Clock::now(), std::move(statuses)});
  }
  int count() {
    std::lock_guard lock(mu_);
    return static_cast<int>(seen_.size());
  }
  // One entry for each refresh that listed the key, oldest first. A refresh made after the key was
  // removed adds nothing, so the size may be smaller than count().
  std::vector<std::string> errorsOf(const std::string& key) {
    std::lock_guard lock(mu_);
    std::vector<std::string> errors;
    for (const auto& [when, statuses] : seen_) {
      for (const auto& status : statuses) {
        if (status.APIKey == key) errors.push_back(status.Error);
      }
    }
    return errors;
  }
  std::vector<TimePoint> times() {
    std::lock_guard lock(mu_);
    std::vector<TimePoint> times;
    for (const auto& entry : seen_) times.push_back(entry.first);
    return times;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<TimePoint, std::vector<ConnectionStatus>>> seen_;
};

// Gives each test a settings home of its own, the simulator's control and a record of refreshes.
// Managers are locals of the test bodies, so they end before the members here that their callbacks
// write to.
class ClientTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, which is why the tests use `service` without
  // checking it.
  void SetUp() override {
    service = ServiceControl::fromEnvironment();
    if (!service) GTEST_SKIP() << "no service simulator (run beside the peers)";
  }

  // A manager for `url` whose refreshes are recorded.
  std::unique_ptr<ConnectionManager> makeManager(const std::string& url,
                                                 RequestHandlers* handlers = nullptr,
                                                 std::string journalFolder = {},
                                                 LinkTimings timings = shortTimings()) {
    auto manager = std::make_unique<ConnectionManager>(
        url, LinkOptions{timings, {}, handlers, std::move(journalFolder)});
    // The callback lives inside the manager and needs its address. The plain pointer stays right
    // when the unique_ptr is returned, because the object itself does not move.
    ConnectionManager* raw = manager.get();
    manager->SetUpdateCallback([this, raw] { refreshes.record(*raw); });
    return manager;
  }

  // The counter is shared by all tests of the process, so no two get the same key and what the
  // simulator remembers of an earlier test is not mistaken for this one's. The third character
  // after "tv_" on is the name given, which the test of upper and lower case relies on.
  std::string newKey(const std::string& name) {
    static std::atomic<int> counter{0};
    return "tv_" + name + "_" + std::to_string(++counter);
  }

  // A key the manager does not list gives a default status, not a failure, so callers may poll
  // before the client exists or after it is gone.
  ConnectionStatus statusOf(ConnectionManager& manager, const std::string& key) {
    for (const auto& status : manager.GetStatuses()) {
      if (status.APIKey == key) return status;
    }
    return {};
  }

  bool connected(ConnectionManager& manager, const std::string& key) {
    return statusOf(manager, key).Connected;
  }

  // Connected, and the refresh that follows authentication has happened.
  bool authenticated(ConnectionManager& manager, const std::string& key) {
    if (!connected(manager, key)) return false;
    std::vector<std::string> errors = refreshes.errorsOf(key);
    // The last entry is the newest refresh that listed the key. After a refusal it still holds
    // that text until the refresh that follows a successful authentication, so being connected is
    // not enough by itself.
    return !errors.empty() && errors.back().empty();
  }

  testing::ScopedSettingsHome home;
  std::optional<ServiceControl> service;
  Refreshes refreshes;
};

TEST_F(ClientTest, AuthenticatesAndRecordsTheUnitInTheSettings) {
  std::string key = newKey("auth");
  service->addUnit(key, 7, "Firma");
  {
    MutexLock lock(configMu);
    // The settings are one global for the whole process, so they are emptied first. The other unit
    // goes in ahead of ours: an update that went to the first unit instead of the matching one
    // would show at index 0.
    globalConfig = Config{};
    globalConfig.AddUnit("tv_other_unit");
    globalConfig.AddUnit(key);
  }
  auto manager = makeManager(service->url());
  manager->AddConnection(key);
  // Connected first, then recorded in the settings, then reported.
  ASSERT_TRUE(eventually([&] { return connected(*manager, key) && refreshes.count() >= 1; }));

  ConnectionStatus status = statusOf(*manager, key);
  EXPECT_EQ(status.UnitID, 7);
  EXPECT_EQ(status.UnitName, "Firma");
  EXPECT_EQ(status.Error, "");
  // The pair is connected clients, then all clients: one of one here.
  EXPECT_EQ(manager->GetConnectedCount(), std::make_pair(1, 1));

  nlohmann::json seen = service->connectionsOf(key).at(0);
  EXPECT_EQ(seen["userAgent"], "TORVAK-Agent/1.5.0");
  EXPECT_EQ(seen["auth"], nlohmann::json({{"type", "auth"},
                                          {"apiKey", key},
                                          {"version", "1.5.0"},
                                          {"os", std::string(kAgentOS)}}));

  // Read back from the file, not from globalConfig, to show that the unit's data reached the disk.
  Result<Config> stored = decodeConfig(testing::readFile(home.settingsPath()).value_or(""));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value().Units[1].UnitID, 7);
  EXPECT_EQ(stored.value().Units[1].Name, "Firma");
  EXPECT_EQ(stored.value().Units[0].UnitID, 0) << "only the unit with the key";
}

// A key typed into the file by hand is in the clear there: the first authentication protects
// it (where the system protects keys) even when the unit's id and name are already recorded.
TEST_F(ClientTest, AKeyTypedIntoTheFileIsProtectedAtTheFirstAuthentication) {
  std::string key = newKey("typed");
  service->addUnit(key, 9, "Firma");
  // The key is spliced between two raw strings. Id and name equal what the simulator will report,
  // so the authentication brings no change of its own and the key's form is the one reason left to
  // write the file.
  const std::string typed =
      R"({"units":[{"apiKey":")" + key + R"(","name":"Firma","unitId":9,"enabled":true}]})";
  testing::writeFile(home.settingsPath(), typed);
  LoadedConfig loaded = LoadConfig(std::chrono::seconds(1));
  ASSERT_TRUE(loaded.ok()) << loaded.error.text;
  {
    // The lock is confined to this block: the client needs the settings to record its
    // authentication, and would wait for as long as the test held them.
    MutexLock lock(configMu);
    globalConfig = loaded.config;
  }
  auto manager = makeManager(service->url());
  manager->AddConnection(key);
  ASSERT_TRUE(eventually([&] { return authenticated(*manager, key); }));

  std::string file = testing::readFile(home.settingsPath()).value_or("");
  if (keyProtectionAvailable()) {
    Result<Config> stored = decodeConfig(file);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored.value().Units.at(0).APIKey.starts_with(kProtectedKeyMarker));
  } else {
    // Compared byte for byte with the text typed above, since even an equivalent rewrite would
    // change its layout.
    EXPECT_EQ(file, typed) << "nothing to protect here, nothing changed: nothing written";
  }
}

// Each case makes the attempt fail in another way and lists what the status should then show. A
// refusal by the service sets Refused and causes a refresh; a missing or unexpected answer to the
// authentication is retried without one.
TEST_F(ClientTest, FailedAttemptsShowTheirTextAndRetry) {
  struct Case {
    const char* what;
    nlohmann::json behaviour;  // for the key
    std::string lastError;
    bool refused;
    bool refreshed;
  } cases[] = {
      {"unknown key", nullptr, "Neplatný API klíč", true, true},
      {"no answer to auth", {{"silentAuth", true}}, "Timeout autentizace", false, false},
      {"ping before auth_ok", {{"pingBeforeAuthOk", true}}, "", false, false},
  };
  for (const Case& c : cases) {
    std::string key = newKey("fail");
    // The unknown key has null here and is not registered at all, which is what makes the service
    // refuse it.
    if (c.behaviour.is_object()) {
      service->addUnit(key, 1, "X");
      nlohmann::json settings;
      // A switch is given as the list of keys it applies to, so {"silentAuth": true} becomes
      // {"silentAuth": ["<key>"]} and leaves other keys alone.
      for (const auto& [name, value] : c.behaviour.items()) settings[name] = {key};
      service->behaviour(settings);
    }
    auto manager = makeManager(service->url());
    int before = refreshes.count();
    manager->AddConnection(key);
    // A second connection proves the retry. The status read next still carries the outcome of the
    // first attempt.
    ASSERT_TRUE(eventually([&] { return service->connectionsOf(key).size() >= 2; })) << c.what;
    EXPECT_EQ(statusOf(*manager, key).Error, c.lastError) << c.what;
    EXPECT_EQ(statusOf(*manager, key).Refused, c.refused) << c.what;
    EXPECT_FALSE(statusOf(*manager, key).Connected) << c.what;
    // Whether a refresh came at all is compared, not how many, because further retries may have
    // added some meanwhile.
    EXPECT_EQ(refreshes.count() > before, c.refreshed) << c.what;
    manager.reset();
  }
}

TEST_F(ClientTest, UnreachableServiceIsRetriedWithAGrowingBackoff) {
  // A port with no listener: take one from a listener we close again.
  // Nothing listens on the discard port of the loopback address.
  auto manager = makeManager("ws://127.0.0.1:9/api/agent/ws");
  std::string key = newKey("unreachable");
  manager->AddConnection(key);
  // Six refreshes, one for each failed attempt, enclose the five waits checked below.
  ASSERT_TRUE(eventually([&] { return refreshes.count() >= 6; }));
  manager->CloseAll();
  // The refresh caused by CloseAll no longer lists the key, so it adds no entry here.
  for (const std::string& error : refreshes.errorsOf(key)) {
    EXPECT_TRUE(error.starts_with("Připojení selhalo: ")) << error;
    EXPECT_NE(error.find("connection refused"), std::string::npos) << error;
  }
  std::vector<TimePoint> times = refreshes.times();
  // Each wait is at least the back-off of its turn: 50, 100, 200, 400, 400 ms.
  const Clock::duration expected[] = {50ms, 100ms, 200ms, 400ms, 400ms};
  for (std::size_t i = 0; i < 5; ++i) {
    // A lower bound with 5 ms of tolerance. There is no upper bound, since a busy machine can
    // stretch a wait by any amount.
    EXPECT_GE(times[i + 1] - times[i], expected[i] - 5ms) << "attempt " << i + 1;
  }
}

// Counts the messages of one kind that the simulator received on each connection of a key.
std::map<int, int> messagesPerConnection(ServiceControl& service, const std::string& type,
                                         const std::set<int>& connections) {
  // An event is read by position: [1] the connection's number, [2] its kind, [3] the message or
  // detail. Connections without a matching message are left out of the map, so an empty map means
  // that none arrived.
  std::map<int, int> counts;
  for (const auto& event : service.events()) {
    int connection = event[1];
    if (event[2] == "message" && event[3]["type"] == type && connections.contains(connection)) {
      ++counts[connection];
    }
  }
  return counts;
}

// Events carry a connection's number and not its key, so these numbers are what ties an event to a
// key.
std::set<int> numbersOf(const nlohmann::json& connections) {
  std::set<int> numbers;
  for (const auto& connection : connections) numbers.insert(connection["connection"].get<int>());
  return numbers;
}

// A save may wait long for the settings (a thousand units authenticating, each key protected
// anew): the unit answers the service meanwhile.
TEST_F(ClientTest, AnswersPingsWhileItsSettingsWaitToBeSaved) {
  std::string key = newKey("busy_settings");
  service->addUnit(key, 8, "Busy");
  auto manager = makeManager(service->url());
  // Taken after the manager is made, so let go before it ends, which waits for the client.
  MutexLock settings(configMu);
  globalConfig = Config{};
  globalConfig.AddUnit(key);
  manager->AddConnection(key);
  // The client must count as connected while this test still holds the settings; if that waited
  // for the save, this would time out.
  ASSERT_TRUE(eventually([&] { return connected(*manager, key); }));
  EXPECT_TRUE(eventually([&] {
    return !messagesPerConnection(*service, "pong", numbersOf(service->connectionsOf(key))).empty();
  })) << "no pong while the settings were held";
  EXPECT_EQ(refreshes.count(), 0) << "reported only once recorded";
  // Lets the waiting save go through. The lock must be released before it is taken again below to
  // read the settings.
  settings.unlock();
  ASSERT_TRUE(eventually([&] { return refreshes.count() >= 1; }));
  MutexLock lock(configMu);
  EXPECT_EQ(globalConfig.Units.at(0).UnitID, 8);
}

TEST_F(ClientTest, AnswersPingsAndSendsPingFramesOnTheCurrentConnectionOnly) {
  std::string key = newKey("ping");
  service->addUnit(key, 3, "P");
  auto manager = makeManager(service->url());
  manager->AddConnection(key);
  ASSERT_TRUE(eventually([&] { return connected(*manager, key); }));
  // Three ping frames, at 100 ms apart, show a loop that repeats and not a single ping at the
  // start.
  ASSERT_TRUE(eventually([&] { return service->connectionsOf(key).at(0)["pingFrames"] >= 3; }));
  EXPECT_EQ(manager->pings().count(), 1u) << "one ping loop for the one connection";

  service->close(key, 1000);
  ASSERT_TRUE(eventually([&] { return service->connectionsOf(key).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return connected(*manager, key); }));
  // Read once the second connection is up, so the old connection's count should be final; any
  // later rise would come from a loop that outlived its connection.
  int firstAtClose = service->connectionsOf(key).at(0)["pingFrames"];
  // Three turns of the new connection's pings: a loop left from the old one had its turns too.
  ASSERT_TRUE(eventually([&] { return service->connectionsOf(key).at(1)["pingFrames"] >= 3; }));
  nlohmann::json seen = service->connectionsOf(key);
  EXPECT_EQ(seen.at(0)["pingFrames"], firstAtClose) << "the old connection's loop has ended";
  EXPECT_EQ(manager->pings().count(), 1u) << "one ping loop per connection";

  std::map<int, int> pongs = messagesPerConnection(*service, "pong", numbersOf(seen));
  // Indexing the map gives 0 for a connection with no pong, so a missing answer fails the
  // comparison instead of throwing.
  EXPECT_GE(pongs[seen.at(1)["connection"].get<int>()], 1) << "the service's pings are answered";
}

// Codes 1000 and 4000 leave an error text in the status, 1001 and 1006 leave it empty. In all four
// cases the client connects again by itself, and the text is gone afterwards.
TEST_F(ClientTest, ACloseShowsAnErrorUnlessTheServiceWentAwayOrTheLineDropped) {
  const std::pair<int, std::string> cases[] = {
      {1000, "Spojení přerušeno"}, {4000, "Spojení přerušeno"}, {1001, ""}, {1006, ""}};
  for (const auto& [code, shown] : cases) {
    std::string key = newKey("close");
    service->addUnit(key, 4, "C");
    auto manager = makeManager(service->url());
    manager->AddConnection(key);
    ASSERT_TRUE(eventually([&] { return authenticated(*manager, key); }));
    // The count before the close is also the index of the first refresh after it. With one entry
    // so far, at(1) is the close's own, even if the reconnection has already added at(2).
    std::size_t before = refreshes.errorsOf(key).size();
    service->close(key, code);
    ASSERT_TRUE(eventually([&] { return refreshes.errorsOf(key).size() > before; })) << code;
    EXPECT_EQ(refreshes.errorsOf(key).at(before), shown) << code;
    // And the unit comes back.
    ASSERT_TRUE(eventually([&] { return service->connectionsOf(key).size() == 2; })) << code;
    ASSERT_TRUE(eventually([&] { return connected(*manager, key); })) << code;
    EXPECT_EQ(statusOf(*manager, key).Error, "");
  }
}

TEST_F(ClientTest, AServiceThatSendsNoDataIsGivenUp) {
  std::string key = newKey("silent");
  service->addUnit(key, 5, "S");
  service->behaviour({{"silentKeys", {key}}});
  auto manager = makeManager(service->url());
  manager->AddConnection(key);
  // Ping frames keep flowing from the agent, yet without data the read limit ends it.
  ASSERT_TRUE(eventually([&] { return service->connectionsOf(key).size() >= 2; }));
  // Giving up a silent service leaves no error text, unlike a close by the service with 1000.
  EXPECT_EQ(statusOf(*manager, key).Error, "");
}

TEST_F(ClientTest, CloseEndsTheClientForGood) {
  // While authenticated: a close frame with 1000, one refresh, no new attempt.
  std::string key = newKey("closing");
  service->addUnit(key, 6, "K");
  auto manager = makeManager(service->url());
  manager->AddConnection(key);
  ASSERT_TRUE(eventually([&] { return authenticated(*manager, key); }));
  // Taken once the refresh after authentication is in, so that the close alone accounts for the
  // one added below, although CloseAll is called twice.
  int before = refreshes.count();
  manager->CloseAll();
  manager->CloseAll();  // harmless
  // Waits for the client's tasks to end, so the count that follows is no longer moving.
  ASSERT_TRUE(manager->waitForTasks(Clock::now() + 10s));
  EXPECT_EQ(refreshes.count(), before + 1);
  // The service tells of the close once it has read it, which may be after our side is done.
  nlohmann::json closeCode;
  ASSERT_TRUE(eventually([&] {
    for (const auto& event : service->events()) {
      // The simulator's events cover all tests, so the close is matched by the number of this
      // key's one connection.
      if (event[2] == "closed" && event[1] == service->connectionsOf(key).at(0)["connection"]) {
        closeCode = event[3];
      }
    }
    return !closeCode.is_null();
  }));
  EXPECT_EQ(closeCode, 1000);
  EXPECT_EQ(service->connectionsOf(key).size(), 1u) << service->connectionsOf(key).dump();
  // Zero of zero: a closed client is taken off the list, not kept as a disconnected one.
  EXPECT_EQ(manager->GetConnectedCount(), std::make_pair(0, 0));
  EXPECT_TRUE(manager->GetStatuses().empty());

  // While waiting out a back-off: no further attempt.
  auto unreachable = makeManager("ws://127.0.0.1:9/api/agent/ws");
  unreachable->AddConnection(newKey("backoff"));
  // The close above made before + 1, so before + 2 is the first failed attempt of the new manager,
  // which is then in its back-off.
  ASSERT_TRUE(eventually([&] { return refreshes.count() >= before + 2; }));
  unreachable->CloseAll();
  ASSERT_TRUE(unreachable->waitForTasks(Clock::now() + 10s));
  int after = refreshes.count();
  // Longer than the first back-off of 50 ms and the second of 100 ms, so a client that was still
  // alive would have tried again and been counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(refreshes.count(), after);
}

// Waits no test could outlast: only a wake makes the unit try again or give up its link.
LinkTimings timingsForWakes() {
  // Starts from the short limits, so handshake and authentication still fail fast. The link check,
  // at 300 ms, is how long a link has to answer after a wake.
  LinkTimings timings = shortTimings();
  timings.backoffFirst = timings.backoffLimit = 1h;
  timings.read = timings.ping = 1h;
  timings.linkCheck = 300ms;
  return timings;
}

TEST_F(ClientTest, AWakeEndsABackoffAtOnce) {
  std::string key = newKey("asleep");
  auto manager = makeManager(service->url(), nullptr, {}, timingsForWakes());
  manager->AddConnection(key);  // not known yet: refused, then an hour's back-off
  // Waits for the refusal itself: the key is made known only after the first attempt has failed,
  // so the wake has a back-off to end.
  ASSERT_TRUE(eventually([&] { return statusOf(*manager, key).Error == "Neplatný API klíč"; }));
  service->addUnit(key, 8, "W");
  manager->wakeAll();
  ASSERT_TRUE(eventually([&] { return authenticated(*manager, key); }));
  // The refused connection and the one made by the wake. With an hour's back-off no other attempt
  // can have slipped in.
  EXPECT_EQ(service->connectionsOf(key).size(), 2u);

  // Closing ends a back-off under way just as well.
  service->close(key, 4000);
  // From here the client waits an hour before its next attempt. The tasks can finish within 10 s
  // only if CloseAll interrupts that wait.
  ASSERT_TRUE(eventually([&] { return !connected(*manager, key); }));
  manager->CloseAll();
  EXPECT_TRUE(manager->waitForTasks(Clock::now() + 10s));
}

TEST_F(ClientTest, AWakeLeavesALinkThatNoLongerAnswersAndKeepsOneThatDoes) {
  std::string key = newKey("drowsy");
  service->addUnit(key, 9, "D");
  LinkTimings timings = timingsForWakes();
  timings.backoffFirst = shortTimings().backoffFirst;  // a link given up is made again at once
  auto manager = makeManager(service->url(), nullptr, {}, timings);
  manager->AddConnection(key);
  ASSERT_TRUE(eventually([&] { return authenticated(*manager, key); }));

  manager->wakeAll();  // the service answers the ping frame: nothing changes
  // 900 ms, three times the limit for an answer, so a link wrongly given up would have been
  // replaced by now and the count below would be 2.
  std::this_thread::sleep_for(3 * timings.linkCheck);
  EXPECT_EQ(service->connectionsOf(key).size(), 1u);
  EXPECT_TRUE(connected(*manager, key));

  ASSERT_TRUE(service->drop(key));  // a dead NAT entry: the link looks open and answers nothing
  manager->wakeAll();
  // The read limit is an hour here, so a second connection can come only from the check that the
  // wake started: no answer within 300 ms, then a back-off of 50 ms.
  ASSERT_TRUE(eventually([&] { return service->connectionsOf(key).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return authenticated(*manager, key); }));
}

TEST_F(ClientTest, AStatusTellsARefusalAndSinceWhenItsStateHolds) {
  std::string key = newKey("since");
  auto manager = makeManager(service->url(), nullptr, {}, timingsForWakes());
  // Taken before the client exists, so that Since can be held between this moment and the present.
  WallTime begun = std::chrono::system_clock::now();
  manager->AddConnection(key);  // unknown yet: refused, then an hour's back-off
  ASSERT_TRUE(eventually([&] { return statusOf(*manager, key).Refused; }));
  ConnectionStatus refused = statusOf(*manager, key);
  EXPECT_EQ(refused.Error, "Neplatný API klíč");
  EXPECT_GE(refused.Since, begun) << "down since the client began";
  EXPECT_LE(refused.Since, std::chrono::system_clock::now());

  service->addUnit(key, 5, "S");
  // Taken before the wake: the time since which the unit is up must be newer than this, not left
  // over from the refused state.
  WallTime woken = std::chrono::system_clock::now();
  manager->wakeAll();
  ASSERT_TRUE(eventually([&] { return authenticated(*manager, key); }));
  ConnectionStatus up = statusOf(*manager, key);
  EXPECT_FALSE(up.Refused);
  EXPECT_GE(up.Since, woken);

  service->close(key, 1000);
  // The next attempt is an hour away, so the disconnected status stays put while it is read.
  ASSERT_TRUE(eventually([&] { return !connected(*manager, key); }));
  ConnectionStatus down = statusOf(*manager, key);
  EXPECT_EQ(down.Error, "Spojení přerušeno");
  EXPECT_FALSE(down.Refused);
  EXPECT_GE(down.Since, up.Since);
  // No document was sent in this test, so there is no outcome to show.
  EXPECT_FALSE(down.LastImport.has_value());
}

TEST_F(ClientTest, KeysAreClientsByteForByte) {
  std::string key = newKey("case");
  auto manager = makeManager("ws://127.0.0.1:9/api/agent/ws");
  manager->AddConnection(key);
  manager->AddConnection(key);
  std::string upper = key;
  // Index 3 is the first letter after "tv_": 'c' becomes 'C', and the two keys differ in that byte
  // alone.
  upper[3] = static_cast<char>(upper[3] - 'a' + 'A');
  manager->AddConnection(upper);
  // Three calls, two clients: adding the same key again changes nothing, while the key in another
  // case counts as a different one. None is connected, as nothing listens at that address.
  EXPECT_EQ(manager->GetConnectedCount(), std::make_pair(0, 2));
  ConnectionStatus fresh = statusOf(*manager, key);
  EXPECT_EQ(fresh.UnitID, 0);
  EXPECT_EQ(fresh.UnitName, "");
  EXPECT_FALSE(fresh.Connected);
}

// Carries out each "send" on a thread of its own, as the agent's handlers do, once its start is
// on record.
class SendHandlers : public RequestHandlers {
 public:
  void handleSendRequest(std::shared_ptr<ResultChannel> client, SendMessage request) final {
    // The job holds a share in the channel, so the channel lives until the import is done even if
    // the connection ends first. The request is moved in because the call returns before the job
    // runs.
    pool_.post([this, client, request = std::move(request)] {
      // When the start is refused, no document is imported and no result is sent from here.
      if (client->startImport()) importDocument(*client, request);
    });
  }

 protected:
  virtual void importDocument(ResultChannel& client, const SendMessage& request) = 0;

 private:
  // Imports may block, as the held ones below do, so they run on these threads and the client
  // remains free to answer the service.
  TaskPool pool_{16, std::chrono::seconds(1)};
};

// Holds each request until released, then answers it.
class HeldHandlers final : public SendHandlers {
 public:
  void importDocument(ResultChannel& client, const SendMessage& request) override {
    // Tells the test that the import has begun, then blocks until the test lets it go. What the
    // test does in between happens during an import.
    arrived.set();
    release.wait();
    (void)client.sendResult(
        {.RequestID = request.RequestID, .Success = true, .DocumentNumber = "42"});
  }
  // Answered directly, without the pool, so it works even while an import is held.
  void handleTestRequest(ResultChannel& client, const TestMessage& request) override {
    (void)client.sendResult(
        {.RequestID = request.RequestID, .Success = true, .Server = client.unitName()});
  }
  Event arrived, release;
};

TEST_F(ClientTest, AResultOutlivesADroppedConnection) {
  std::string key = newKey("held");
  service->addUnit(key, 8, "Held");
  HeldHandlers handlers;
  auto manager = makeManager(service->url(), &handlers);
  manager->AddConnection(key);
  ASSERT_TRUE(eventually([&] { return connected(*manager, key); }));

  nlohmann::json test = service->request("/test", {{"key", key}, {"requestId", "t1"}});
  EXPECT_EQ(test["server"], "Held") << "a handler can read the unit's name";

  nlohmann::json result;
  // The request returns once the agent's result is in, and that result is held back, so it needs a
  // thread of its own while the test goes on to cut the connection.
  std::thread request([&] {
    result = service->request("/send", {{"key", key}, {"requestId", "s1"}, {"xml", "<a/>"}});
  });
  ASSERT_TRUE(handlers.arrived.waitUntil(Clock::now() + 10s));
  service->close(key, 1006);
  ASSERT_TRUE(eventually([&] { return !connected(*manager, key); }));
  handlers.release.set();  // the result is made while no connection is up
  // After the join the result is complete and can be read here without a lock.
  request.join();
  EXPECT_EQ(result["requestId"], "s1");
  EXPECT_EQ(result["documentNumber"], "42");

  // It went out on the new connection, after its authentication.
  nlohmann::json connections = service->connectionsOf(key);
  ASSERT_EQ(connections.size(), 2u);
  std::map<int, int> results = messagesPerConnection(*service, "result", numbersOf(connections));
  // Looked up under the second connection's number: exactly one result there, so it was neither
  // lost with the first connection nor sent twice.
  EXPECT_EQ(results[connections.at(1)["connection"].get<int>()], 1);
}

// Counts the imports it is asked for.
class CountingHandlers final : public SendHandlers {
 public:
  void importDocument(ResultChannel& client, const SendMessage& request) override {
    // The number of the import serves as the document number, so an answer shows whether a new
    // import was made: a repeated "1" came from the journal, a "2" would be a second import.
    int number = ++imports;
    (void)client.sendResult({.RequestID = request.RequestID,
                             .Success = true,
                             .DocumentNumber = std::to_string(number)});
  }
  void handleTestRequest(ResultChannel&, const TestMessage&) override {}
  std::atomic<int> imports{0};
};

// Imports every document but "<fail/>", which the mServer refuses.
class FailingHandlers final : public SendHandlers {
 public:
  void importDocument(ResultChannel& client, const SendMessage& request) override {
    // Filled in step by step: on failure Success keeps its default and no document number is used
    // up, because the counter advances for successful imports alone.
    ResultMessage result{.RequestID = request.RequestID};
    if (request.XML == "<fail/>") {
      result.Error = "Doklad nelze naimportovat";
    } else {
      result.Success = true;
      result.DocumentNumber = std::to_string(++imports);
    }
    (void)client.sendResult(result);
  }
  void handleTestRequest(ResultChannel& client, const TestMessage& request) override {
    (void)client.sendResult({.RequestID = request.RequestID, .Success = true});
  }
  std::atomic<int> imports{0};
};

TEST_F(ClientTest, EachImportBecomesTheUnitsLastButAnAnswerFromTheJournalDoesNot) {
  std::string key = newKey("imports");
  service->addUnit(key, 10, "Imports");
  testing::TempDir journals;
  FailingHandlers handlers;
  auto manager = makeManager(service->url(), &handlers, journals.path());
  manager->AddConnection(key);
  ASSERT_TRUE(eventually([&] { return connected(*manager, key); }));
  // Fetches a fresh status at each call, so it can be polled.
  auto lastImport = [&] { return statusOf(*manager, key).LastImport; };

  WallTime before = std::chrono::system_clock::now();
  nlohmann::json good = {{"key", key}, {"requestId", "i1"}, {"xml", "<a/>"}};
  (void)service->request("/send", good);
  ASSERT_TRUE(eventually([&] { return lastImport().has_value(); }));
  ImportOutcome first = *lastImport();
  EXPECT_TRUE(first.Success);
  EXPECT_EQ(first.DocumentNumber, "1");
  EXPECT_EQ(first.RequestID, "i1");
  EXPECT_GE(first.At, before);

  (void)service->request("/send", {{"key", key}, {"requestId", "i2"}, {"xml", "<fail/>"}});
  ASSERT_TRUE(eventually([&] { return lastImport()->RequestID == "i2"; }));
  ImportOutcome failed = *lastImport();
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Error, "Doklad nelze naimportovat");
  // Sequence grows with each import, so a later outcome can be told from an earlier one whatever
  // the clock says.
  EXPECT_GT(failed.Sequence, first.Sequence);

  (void)service->request("/send", good);  // answered from the journal: nothing imported
  (void)service->request("/test", {{"key", key}});
  (void)service->request("/send", {{"key", key}, {"requestId", ""}, {"xml", "<a/>"}});
  ASSERT_TRUE(eventually([&] { return lastImport()->RequestID.empty(); }))
      << "a request without an id is imported too";
  // The document i1 was number 1 and the refused i2 took none, so the one without an id is number
  // 2. Had the repeated i1 been imported again, this would be 3.
  EXPECT_EQ(lastImport()->DocumentNumber, "2");
  EXPECT_EQ(handlers.imports.load(), 2);
}

// A paused unit may still be importing when it is resumed: its new client must know that
// document as under way, not as one whose import the agent did not live to finish.
TEST_F(ClientTest, AUnitRemovedAndAddedAgainDuringAnImportKeepsOneJournal) {
  std::string key = newKey("paused");
  service->addUnit(key, 11, "Paused");
  testing::TempDir journals;
  HeldHandlers handlers;
  auto manager = makeManager(service->url(), &handlers, journals.path());
  manager->AddConnection(key);
  ASSERT_TRUE(eventually([&] { return authenticated(*manager, key); }));

  nlohmann::json result;
  std::thread request([&] {
    result = service->request("/send", {{"key", key}, {"requestId", "p1"}, {"xml", "<a/>"}});
  });
  ASSERT_TRUE(handlers.arrived.waitUntil(Clock::now() + 10s));
  // Removed while the import is still held: the unit leaves the list at once, yet the import goes
  // on and its result must still find its way.
  manager->RemoveConnection(key);
  EXPECT_TRUE(manager->GetStatuses().empty());
  manager->AddConnection(key);
  ASSERT_TRUE(eventually(
      [&] { return service->connectionsOf(key).size() == 2 && authenticated(*manager, key); }));
  // Taken after the new client has authenticated, so the next refresh is the one that the finished
  // import brings.
  int before = refreshes.count();
  handlers.release.set();
  // Reported once the result is in the journal, where it waits for the unit's next connection,
  // which a close brings about.
  ASSERT_TRUE(eventually([&] { return refreshes.count() > before; }));
  service->close(key, 1001);
  // Returns once the result has reached the service over the connection made after the close.
  request.join();
  EXPECT_EQ(result["requestId"], "p1");
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["documentNumber"], "42");

  // The first connection is the one that RemoveConnection ended; its close event must carry 1000,
  // not the 1001 used above.
  nlohmann::json first = service->connectionsOf(key).at(0);
  bool closedNormally = false;
  for (const auto& event : service->events()) {
    if (event[2] == "closed" && event[1] == first["connection"]) closedNormally = event[3] == 1000;
  }
  EXPECT_TRUE(closedNormally) << "removing a connection closes it with 1000";
}

TEST_F(ClientTest, ARequestSentAgainIsAnsweredFromTheJournalAcrossARestart) {
  std::string key = newKey("journal");
  service->addUnit(key, 9, "Journal");
  testing::TempDir journals;
  CountingHandlers handlers;
  // The same request is sent three times, twice to the first manager and once to the second, and
  // the request id is what marks it as the same.
  nlohmann::json send = {{"key", key}, {"requestId", "j1"}, {"xml", "<a/>"}};
  nlohmann::json first;
  {
    auto manager = makeManager(service->url(), &handlers, journals.path());
    manager->AddConnection(key);
    ASSERT_TRUE(eventually([&] { return connected(*manager, key); }));
    first = service->request("/send", send);
    EXPECT_EQ(service->request("/send", send), first);
  }
  // The first manager is gone by now. The new one shares the journal folder, from which it can
  // know the answer, and the handlers, whose counter would show a second import.
  auto restarted = makeManager(service->url(), &handlers, journals.path());
  restarted->AddConnection(key);
  ASSERT_TRUE(eventually([&] { return connected(*restarted, key); }));
  // The whole reply is compared, so the stored answer must equal the first one in all its fields.
  EXPECT_EQ(service->request("/send", send), first);
  EXPECT_EQ(first["documentNumber"], "1");
  EXPECT_EQ(handlers.imports.load(), 1);

  // Without an id a request cannot be recognised: each one is carried out.
  nlohmann::json anonymous = {{"key", key}, {"requestId", ""}, {"xml", "<a/>"}};
  (void)service->request("/send", anonymous);
  (void)service->request("/send", anonymous);
  // One import for j1, however often it was sent, and two for the requests without an id.
  EXPECT_EQ(handlers.imports.load(), 3);
}

}  // namespace
}  // namespace torvak
