// One unit's link to the service: connects, authenticates with the unit's key, answers the
// service's pings, keeps the connection alive with ping frames, hands requests to the handlers
// and writes their results back; reconnects with a back-off until closed.
//
// Thread-safe. Its tasks hold it alive (shared ownership) and end after Close().
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/event.h"
#include "common/result.h"
#include "link/protocol.h"
#include "link/request_handlers.h"
#include "link/timings.h"
#include "net/tls.h"
#include "net/websocket.h"

namespace torvak {

class ConnectionManager;

inline constexpr std::string_view kUserAgentPrefix = "TORVAK-Agent/";

class WebSocketClient final : public ResultChannel,
                              public std::enable_shared_from_this<WebSocketClient> {
 public:
  WebSocketClient(std::string url, std::string apiKey, ConnectionManager& manager);

  // The client's life: attempts with back-off until Close(). Runs on a task of its own.
  void connectWithRetry();
  // One attempt: handshake and authentication; on success the read and ping loops run.
  Status Connect();
  // Writes one message on the current connection (also before authentication: "auth", "pong").
  Status sendJSON(std::string_view message);
  bool IsConnected();
  // Ends the client for good: a close frame (1000) is attempted and the connection closed.
  void Close();

  // ResultChannel
  Status sendResult(const ResultMessage& result) override;
  std::string unitName() override;

  struct Snapshot {
    int64_t unitID = 0;
    std::string unitName;
    bool connected = false;
    std::string lastError;
  };
  Snapshot snapshot();

 private:
  struct HeldResult {
    std::string bytes;
    TimePoint expires;
  };

  Status authenticate(const std::shared_ptr<WebSocket>& conn);
  // Ends a failed attempt; `lastError` absent leaves the shown error as it was.
  Status failAttempt(const std::shared_ptr<WebSocket>& conn, std::optional<std::string> lastError,
                     bool report);
  void acceptUnit(const AuthOKMessage& ok);
  void recordUnitInSettings(int64_t unitID, const std::string& unitName);
  void startLoops(const std::shared_ptr<WebSocket>& conn, const std::shared_ptr<Event>& ended);
  void readLoop(const std::shared_ptr<WebSocket>& conn, const std::shared_ptr<Event>& ended);
  void leaveReadLoop(const std::shared_ptr<WebSocket>& conn, const std::shared_ptr<Event>& ended);
  void handleMessage(const std::string& bytes);
  void pingLoop(const std::shared_ptr<WebSocket>& conn, const std::shared_ptr<Event>& ended);
  Status writeLocked(WebSocket& conn, std::string_view message);
  void flushHeldResultsLocked();
  void notifyUpdate();

  const std::string url_;
  const std::string apiKey_;
  ConnectionManager& manager_;
  const LinkTimings& timings_;
  Event done_;

  std::mutex mu_;
  std::shared_ptr<WebSocket> conn_;       // guarded by mu_: the latest handshake's connection
  bool connected_ = false;                // guarded by mu_
  int64_t unitID_ = 0;                    // guarded by mu_
  std::string unitName_;                  // guarded by mu_
  std::string lastError_;                 // guarded by mu_
  std::shared_ptr<Event> disconnected_;   // guarded by mu_: this attempt's end
  std::deque<HeldResult> heldResults_;    // guarded by mu_: oldest first
};

}  // namespace torvak
