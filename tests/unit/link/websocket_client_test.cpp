#include "link/websocket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/connection_manager.h"
#include "service_control.h"
#include "settings/config.h"
#include "settings/config_json.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ServiceControl;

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
  void record(ConnectionManager& manager) {
    auto statuses = manager.GetStatuses();
    std::lock_guard lock(mu_);
    seen_.push_back({Clock::now(), std::move(statuses)});
  }
  int count() {
    std::lock_guard lock(mu_);
    return static_cast<int>(seen_.size());
  }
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

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = ServiceControl::fromEnvironment();
    if (!service) GTEST_SKIP() << "no service simulator (run beside the peers)";
  }

  // A manager for `url` whose refreshes are recorded.
  std::unique_ptr<ConnectionManager> makeManager(const std::string& url,
                                                 RequestHandlers* handlers = nullptr) {
    auto manager = std::make_unique<ConnectionManager>(url, LinkOptions{shortTimings(), {}, handlers});
    ConnectionManager* raw = manager.get();
    manager->SetUpdateCallback([this, raw] { refreshes.record(*raw); });
    return manager;
  }

  std::string newKey(const std::string& name) {
    static std::atomic<int> counter{0};
    return "tv_" + name + "_" + std::to_string(++counter);
  }

  ConnectionStatus statusOf(ConnectionManager& manager, const std::string& key) {
    for (const auto& status : manager.GetStatuses()) {
      if (status.APIKey == key) return status;
    }
    return {};
  }

  bool connected(ConnectionManager& manager, const std::string& key) {
    return statusOf(manager, key).Connected;
  }

  testing::ScopedSettingsHome home;
  std::optional<ServiceControl> service;
  Refreshes refreshes;
};

TEST_F(ClientTest, AuthenticatesAndRecordsTheUnitInTheSettings) {
  std::string key = newKey("auth");
  service->addUnit(key, 7, "Firma");
  {
    std::lock_guard lock(configMu);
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
  EXPECT_EQ(manager->GetConnectedCount(), std::make_pair(1, 1));

  nlohmann::json seen = service->connectionsOf(key).at(0);
  EXPECT_EQ(seen["userAgent"], "TORVAK-Agent/1.5.0");
  EXPECT_EQ(seen["auth"], nlohmann::json({{"type", "auth"},
                                          {"apiKey", key},
                                          {"version", "1.5.0"},
                                          {"os", std::string(kAgentOS)}}));

  Result<Config> stored = decodeConfig(testing::readFile(home.settingsPath()).value_or(""));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value().Units[1].UnitID, 7);
  EXPECT_EQ(stored.value().Units[1].Name, "Firma");
  EXPECT_EQ(stored.value().Units[0].UnitID, 0) << "only the unit with the key";
}

TEST_F(ClientTest, FailedAttemptsShowTheirTextAndRetry) {
  struct Case {
    const char* what;
    nlohmann::json behaviour;  // for the key
    std::string lastError;
    bool refreshed;
  } cases[] = {
      {"unknown key", nullptr, "Neplatný API klíč", true},
      {"no answer to auth", {{"silentAuth", true}}, "Timeout autentizace", false},
      {"ping before auth_ok", {{"pingBeforeAuthOk", true}}, "", false},
  };
  for (const Case& c : cases) {
    std::string key = newKey("fail");
    if (c.behaviour.is_object()) {
      service->addUnit(key, 1, "X");
      nlohmann::json settings;
      for (const auto& [name, value] : c.behaviour.items()) settings[name] = {key};
      service->behaviour(settings);
    }
    auto manager = makeManager(service->url());
    int before = refreshes.count();
    manager->AddConnection(key);
    ASSERT_TRUE(eventually([&] { return service->connectionsOf(key).size() >= 2; })) << c.what;
    EXPECT_EQ(statusOf(*manager, key).Error, c.lastError) << c.what;
    EXPECT_FALSE(statusOf(*manager, key).Connected) << c.what;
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
  ASSERT_TRUE(eventually([&] { return refreshes.count() >= 6; }));
  manager->CloseAll();
  for (const std::string& error : refreshes.errorsOf(key)) {
    EXPECT_TRUE(error.starts_with("Připojení selhalo: ")) << error;
    EXPECT_NE(error.find("connection refused"), std::string::npos) << error;
  }
  std::vector<TimePoint> times = refreshes.times();
  // Each wait is at least the back-off of its turn: 50, 100, 200, 400, 400 ms.
  const Clock::duration expected[] = {50ms, 100ms, 200ms, 400ms, 400ms};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(times[i + 1] - times[i], expected[i] - 5ms) << "attempt " << i + 1;
  }
}

}  // namespace
}  // namespace torvak
