// The service simulator's control API (tools/sim/service_sim.py), for the link tests.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/deadline.h"

namespace torvak::testing {

class ServiceControl {
 public:
  // Absent when the tests run without the peers.
  static std::optional<ServiceControl> fromEnvironment();

  const std::string& url() const { return url_; }
  void addUnit(const std::string& key, int64_t unitID, const std::string& unitName);
  void behaviour(const nlohmann::json& settings);
  // Every connection the simulator has seen, oldest first.
  nlohmann::json connections();
  nlohmann::json connectionsOf(const std::string& key);
  nlohmann::json events();
  // Sends a "send" or "test" request and waits for the agent's result.
  nlohmann::json request(const std::string& path, const nlohmann::json& body);
  void close(const std::string& key, int code);
  // The key's live connection is neither read nor written any more, and stays open.
  bool drop(const std::string& key);

 private:
  ServiceControl(std::string url, std::string control)
      : url_(std::move(url)), control_(std::move(control)) {}
  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body);

  std::string url_;
  std::string control_;
};

// Polls `condition` until it holds or the deadline passes; returns its last value.
template <typename Condition>
bool eventually(Condition condition, Clock::duration limit = std::chrono::seconds(15)) {
  TimePoint deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace torvak::testing
