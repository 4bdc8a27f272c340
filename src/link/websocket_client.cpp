#include "link/websocket_client.h"

#include "common/app_info.h"
#include "link/connection_manager.h"
#include "settings/config.h"

namespace torvak {

namespace {

// A close frame gets a short limit of its own, so that closing never waits for long.
constexpr auto kCloseFrameLimit = std::chrono::seconds(1);

}  // namespace

WebSocketClient::WebSocketClient(std::string url, std::string apiKey, ConnectionManager& manager)
    : url_(std::move(url)),
      apiKey_(std::move(apiKey)),
      manager_(manager),
      timings_(manager.options().timings) {}

void WebSocketClient::connectWithRetry() {
  Clock::duration backoff = timings_.backoffFirst;
  while (!done_.isSet()) {
    auto ended = std::make_shared<Event>();
    {
      std::lock_guard lock(mu_);
      disconnected_ = ended;
    }
    if (Connect().ok()) {
      ended->wait();  // Close() ends the connection too, so this also wakes for done
      if (done_.isSet()) return;
      backoff = timings_.backoffFirst;
    }
    if (done_.waitUntil(Clock::now() + backoff)) return;
    backoff = nextBackoff(backoff, timings_);
  }
}

Status WebSocketClient::Connect() {
  WebSocketOptions options;
  options.headers.push_back({"User-Agent", std::string(kUserAgentPrefix) + std::string(Version)});
  options.tls = manager_.options().tls;
  Result<std::unique_ptr<WebSocket>> opened =
      openWebSocket(url_, options, Clock::now() + timings_.handshake);
  if (!opened) {
    {
      std::lock_guard lock(mu_);
      lastError_ = "Připojení selhalo: " + opened.error().text;
    }
    notifyUpdate();
    return opened.error();
  }
  std::shared_ptr<WebSocket> conn = std::move(opened).value();
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  return authenticate(conn);
}

Status WebSocketClient::failAttempt(const std::shared_ptr<WebSocket>& conn,
                                    std::optional<std::string> lastError, bool report) {
  conn->close();
  if (lastError) {
    std::lock_guard lock(mu_);
    lastError_ = std::move(*lastError);
  }
  if (report) notifyUpdate();
  return Error{ErrorKind::Protocol, "authentication failed"};
}

Status WebSocketClient::authenticate(const std::shared_ptr<WebSocket>& conn) {
  AuthMessage auth{.APIKey = apiKey_, .Version = std::string(Version)};
  if (!sendJSON(writeMessage(auth)).ok()) return failAttempt(conn, "Chyba při autentizaci", false);

  conn->setReadDeadline(Clock::now() + timings_.auth);
  Result<std::string> answer = conn->readMessage();
  if (!answer) return failAttempt(conn, "Timeout autentizace", false);

  Result<MessageType> kind = readMessageType(answer.value());
  if (!kind) return failAttempt(conn, std::nullopt, false);
  if (kind.value() == kTypeAuthError) {
    return failAttempt(conn, readAuthErrorMessage(answer.value()).record.Message, true);
  }
  if (kind.value() != kTypeAuthOK) return failAttempt(conn, std::nullopt, false);

  acceptUnit(readAuthOKMessage(answer.value()).record);
  conn->setReadDeadline(kNoDeadline);
  std::shared_ptr<Event> ended;
  {
    std::lock_guard lock(mu_);
    ended = disconnected_;
  }
  startLoops(conn, ended);
  return {};
}

void WebSocketClient::acceptUnit(const AuthOKMessage& ok) {
  {
    std::lock_guard lock(mu_);
    unitID_ = ok.UnitID;
    unitName_ = ok.UnitName;
    connected_ = true;
    lastError_.clear();
    flushHeldResultsLocked();
  }
  recordUnitInSettings(ok.UnitID, ok.UnitName);
  notifyUpdate();
}

void WebSocketClient::recordUnitInSettings(int64_t unitID, const std::string& name) {
  std::lock_guard lock(configMu);
  for (UnitConfig& unit : globalConfig.Units) {
    if (unit.APIKey == apiKey_ && unit.HasUsableKey()) {
      unit.UnitID = unitID;
      unit.Name = name;
      break;
    }
  }
  (void)SaveConfig(globalConfig);  // a failed save changes nothing for the connection
}

Status WebSocketClient::writeLocked(WebSocket& conn, std::string_view message) {
  conn.setWriteDeadline(Clock::now() + timings_.write);
  return conn.writeText(message);
}

Status WebSocketClient::sendJSON(std::string_view message) {
  std::lock_guard lock(mu_);
  if (!conn_) return Error{ErrorKind::Closed, "not connected"};
  return writeLocked(*conn_, message);
}

// Results wait for an authenticated connection: one written before "auth" would be refused,
// and one lost with a dropped connection would make the service send the document again.
Status WebSocketClient::sendResult(const ResultMessage& result) {
  std::string bytes = writeMessage(result);
  std::lock_guard lock(mu_);
  if (connected_ && conn_) {
    Status written = writeLocked(*conn_, bytes);
    if (written.ok()) return written;
  }
  heldResults_.push_back({std::move(bytes), Clock::now() + timings_.resultHold});
  return Error{ErrorKind::Closed, "not connected: the result waits for the next connection"};
}

void WebSocketClient::flushHeldResultsLocked() {
  TimePoint now = Clock::now();
  while (!heldResults_.empty() && conn_) {
    HeldResult& held = heldResults_.front();
    if (held.expires <= now) {
      heldResults_.pop_front();
      continue;
    }
    if (!writeLocked(*conn_, held.bytes).ok()) return;  // kept for the next connection
    heldResults_.pop_front();
  }
}

std::string WebSocketClient::unitName() {
  std::lock_guard lock(mu_);
  return unitName_;
}

bool WebSocketClient::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_;
}

WebSocketClient::Snapshot WebSocketClient::snapshot() {
  std::lock_guard lock(mu_);
  return {unitID_, unitName_, connected_, lastError_};
}

void WebSocketClient::Close() {
  done_.set();
  std::lock_guard lock(mu_);
  if (conn_) {
    conn_->setWriteDeadline(Clock::now() + kCloseFrameLimit);
    (void)conn_->writeClose(1000);
    conn_->close();
    conn_.reset();
  }
  connected_ = false;
}

void WebSocketClient::notifyUpdate() { manager_.notifyUpdate(); }

}  // namespace torvak
