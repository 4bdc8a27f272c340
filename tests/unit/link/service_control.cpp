/*
 * Drives the service simulator over HTTP, so that a test can set its behaviour and read back what
 * it saw. The public calls shape a path and a JSON body and hand them to call(), which sends them,
 * checks the answer and parses it. The object holds two addresses: the one a test gives to the
 * agent's client, and the one these requests go to.
 */
#include "service_control.h"

#include <gtest/gtest.h>

#include "common/environment.h"
#include "net/http_client.h"

namespace torvak::testing {

std::optional<ServiceControl> ServiceControl::fromEnvironment() {
  auto url = getEnvironmentVariable("TORVAK_PEER_SERVICE");
  auto control = getEnvironmentVariable("TORVAK_PEER_SERVICE_CONTROL");
  if (!url || !control) return std::nullopt;
  return ServiceControl(*url, *control);
}

// A failed exchange is recorded as a non-fatal test failure and gives null, so the calling test
// carries on.
nlohmann::json ServiceControl::call(const std::string& method, const std::string& path,
                                    const nlohmann::json& body) {
  HttpRequest request;
  request.method = method;
  request.url = control_ + path;
  if (method == "POST") {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body.dump();
  }
  request.timeout = std::chrono::seconds(60);
  Result<HttpResponse> response = httpRequest(request).response;
  EXPECT_TRUE(response.ok()) << path << ": " << (response.ok() ? "" : response.error().text);
  if (!response.ok()) return nullptr;
  EXPECT_EQ(response.value().status, 200) << path << ": " << response.value().body;
  // Parsed without exceptions: a body that is not JSON gives a discarded value.
  return nlohmann::json::parse(response.value().body, nullptr, false);
}

void ServiceControl::addUnit(const std::string& key, int64_t unitID, const std::string& unitName) {
  // The nested braces become {"units": {"<key>": [7, "Firma"]}}: a pair that begins with a string
  // turns into an object member, the others into arrays.
  behaviour({{"units", {{key, {unitID, unitName}}}}});
}

void ServiceControl::behaviour(const nlohmann::json& settings) {
  call("POST", "/behaviour", settings);
}

nlohmann::json ServiceControl::connections() {
  return call("GET", "/agents", nullptr)["agents"];
}

nlohmann::json ServiceControl::connectionsOf(const std::string& key) {
  nlohmann::json mine = nlohmann::json::array();
  for (const auto& connection : connections()) {
    if (connection["key"] == key) mine.push_back(connection);
  }
  return mine;
}

nlohmann::json ServiceControl::events() {
  return call("GET", "/events", nullptr);
}

nlohmann::json ServiceControl::request(const std::string& path, const nlohmann::json& body) {
  return call("POST", path, body);
}

void ServiceControl::close(const std::string& key, int code) {
  call("POST", "/close", {{"key", key}, {"code", code}});
}

bool ServiceControl::drop(const std::string& key) {
  return call("POST", "/drop", {{"key", key}})["ok"].get<bool>();
}

}  // namespace torvak::testing
