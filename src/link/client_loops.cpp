// The tasks of one authenticated connection: the read loop and the ping loop.
#include "link/connection_manager.h"
#include "link/websocket_client.h"

namespace torvak {

namespace {

// Close codes after which the unit shows no error: the service going away, or a connection
// that just ended (no close frame).
bool isQuietClose(const Error& error) {
  return error.kind != ErrorKind::Closed || error.code == 0 || error.code == 1001 ||
         error.code == 1006;
}

}  // namespace

void WebSocketClient::startLoops(const std::shared_ptr<WebSocket>& conn,
                                 const std::shared_ptr<Event>& ended) {
  std::shared_ptr<WebSocketClient> self = shared_from_this();
  manager_.tasks().start([self, conn, ended] { self->readLoop(conn, ended); });
  manager_.tasks().start([self, conn, ended] { self->pingLoop(conn, ended); });
}

void WebSocketClient::readLoop(const std::shared_ptr<WebSocket>& conn,
                               const std::shared_ptr<Event>& ended) {
  while (!done_.isSet()) {
    // Only data messages count: a service that sends nothing else for this long is gone.
    conn->setReadDeadline(Clock::now() + timings_.read);
    Result<std::string> message = conn->readMessage();
    if (!message) {
      if (!isQuietClose(message.error())) {
        std::lock_guard lock(mu_);
        lastError_ = "Spojení přerušeno";
      }
      break;
    }
    handleMessage(message.value());
  }
  leaveReadLoop(conn, ended);
}

void WebSocketClient::leaveReadLoop(const std::shared_ptr<WebSocket>& conn,
                                    const std::shared_ptr<Event>& ended) {
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    conn->close();
    ended->set();
  }
  notifyUpdate();
}

void WebSocketClient::handleMessage(const std::string& bytes) {
  Result<MessageType> kind = readMessageType(bytes);
  if (!kind) return;
  if (kind.value() == kTypePing) {
    (void)sendJSON(writeMessage(PingMessage{}));  // a lost pong is the service's to notice
    return;
  }
  RequestHandlers* handlers = manager_.options().handlers;
  std::shared_ptr<WebSocketClient> self = shared_from_this();
  if (kind.value() == kTypeSend) {
    Decoded<SendMessage> send = readSendMessage(bytes);
    if (!send.ok() || handlers == nullptr) return;
    manager_.requests().post([self, handlers, request = std::move(send.record)] {
      handlers->handleSendRequest(*self, request);
    });
  } else if (kind.value() == kTypeTest) {
    Decoded<TestMessage> test = readTestMessage(bytes);
    if (!test.ok() || handlers == nullptr) return;
    manager_.requests().post([self, handlers, request = std::move(test.record)] {
      handlers->handleTestRequest(*self, request);
    });
  }
}

void WebSocketClient::pingLoop(const std::shared_ptr<WebSocket>& conn,
                               const std::shared_ptr<Event>& ended) {
  // The connection's end also comes with Close(), which closes the connection.
  for (TimePoint tick = Clock::now() + timings_.ping; !ended->waitUntil(tick);
       tick += timings_.ping) {
    std::lock_guard lock(mu_);
    if (!connected_ || conn_ != conn) continue;
    conn->setWriteDeadline(Clock::now() + timings_.write);
    if (!conn->writePing().ok()) return;
  }
}

}  // namespace torvak
