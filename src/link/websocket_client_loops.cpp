// What runs for one authenticated connection: its read loop, and its turns on the ping timer.
#include "link/connection_manager.h"
#include "link/outcome_texts.h"
#include "link/websocket_client.h"

namespace torvak {

namespace {

// Close codes after which the unit shows no error: the service going away, or a connection
// that just ended (no close frame).
bool isQuietClose(const Error& error) {
  return error.kind != ErrorKind::Closed || error.code == 0 || error.code == 1001 ||
         error.code == 1006;
}

// The channel of a "send": a journalled one's import is on disk before it begins and its
// result goes through the journal, and the unit keeps the outcome for the tray.
class ImportResults final : public ResultChannel {
 public:
  ImportResults(std::shared_ptr<WebSocketClient> client, std::string requestId, bool journalled)
      : client_(std::move(client)), requestId_(std::move(requestId)), journalled_(journalled) {}
  Status sendResult(const ResultMessage& result) override {
    Status sent = journalled_ ? client_->sendJournalledResult(result) : client_->sendResult(result);
    client_->recordImport(result);  // after the write: the service waits, the tray need not
    return sent;
  }
  Status sendUnsentResult(const ResultMessage& result) override {
    if (journalled_) client_->forgetUnsent(requestId_);
    Status sent = client_->sendResult(result);
    client_->recordImport(result);
    return sent;
  }
  std::string unitName() override { return client_->unitName(); }
  std::string logName() override { return client_->logName(); }
  // Written before the import begins, so that a crash during it is known at the next start.
  Status startImport() override {
    return journalled_ ? client_->startJournalledImport(requestId_) : Status{};
  }
  const void* unit() const override { return client_.get(); }

 private:
  std::shared_ptr<WebSocketClient> client_;
  const std::string requestId_;
  const bool journalled_;
};

}  // namespace

void WebSocketClient::logUnreadable(std::string_view kind) {
  log(LogLevel::Warn,
      "Požadavek typu " + std::string(kind) + " nelze přečíst, zůstává bez odpovědi");
}

// A request without an id cannot be recognised when sent again.
bool WebSocketClient::isJournalled(const std::string& requestId) const {
  return journal_ && !requestId.empty();
}

void WebSocketClient::forgetUnsent(const std::string& requestId) {
  journal_->forget(requestId);
}

Status WebSocketClient::startJournalledImport(const std::string& requestId) {
  Status recorded = journal_->recordStart(requestId);
  if (!recorded) {
    log(LogLevel::Error, "Záznam požadavků nepřijal začátek importu „" + requestId +
                             "“, doklad se neodešle: " + recorded.error().text);
  }
  return recorded;
}

void WebSocketClient::startLoops(const std::shared_ptr<WebSocket>& conn,
                                 const std::shared_ptr<Event>& ended) {
  std::shared_ptr<WebSocketClient> self = shared_from_this();
  PingTimer::Id pings = manager_.pings().start([self, conn] { return self->pingTick(conn); });
  manager_.tasks().start([self, conn, ended, pings] { self->readLoop(conn, ended, pings); });
}

void WebSocketClient::readLoop(const std::shared_ptr<WebSocket>& conn,
                               const std::shared_ptr<Event>& ended, PingTimer::Id pings) {
  while (!done_.isSet()) {
    // Only data messages count: a service that sends nothing else for this long is gone.
    conn->setReadDeadline(Clock::now() + timings_.read);
    Result<std::string> message = conn->readMessage();
    if (!message) {
      if (!isQuietClose(message.error())) {
        MutexLock lock(mu_);
        setLastErrorLocked("Spojení přerušeno");
      }
      if (!done_.isSet()) logDisconnect(message.error());  // else Close() has told
      break;
    }
    handleMessage(std::move(message).value());
  }
  leaveReadLoop(conn, ended, pings);
}

void WebSocketClient::leaveReadLoop(const std::shared_ptr<WebSocket>& conn,
                                    const std::shared_ptr<Event>& ended, PingTimer::Id pings) {
  manager_.pings().stop(pings);  // the connection's pings end with it
  {
    MutexLock lock(mu_);
    setConnectedLocked(false);
    conn->close();
    ended->set();
  }
  notifyUpdate();
}

void WebSocketClient::handleMessage(std::string bytes) {
  // One reading, however large the document, which it decodes over the message's own bytes.
  ReadMessage read = readMessage(std::move(bytes));
  const Result<MessageType>& kind = read.kind;
  if (!kind) {
    // The parser's own text may quote the message, and with it the document.
    log(LogLevel::Warn, "Zprávu služby nelze přečíst, zůstává bez odpovědi");
    return;
  }
  if (kind.value() == kTypePing) {
    (void)sendJSON(writeMessage(PingMessage{}));  // a failed write ends the connection
    return;
  }
  RequestHandlers* handlers = manager_.options().handlers;
  if (handlers == nullptr) return;
  std::shared_ptr<WebSocketClient> self = shared_from_this();
  if (auto* send = std::get_if<Decoded<SendMessage>>(&read.record)) {
    if (!send->ok()) return logUnreadable(kind.value());
    handleSend(std::move(send->record));
  } else if (auto* found = std::get_if<Decoded<TestMessage>>(&read.record)) {
    Decoded<TestMessage>& test = *found;
    if (!test.ok()) return logUnreadable(kind.value());
    log(LogLevel::Info,
        requestLogName(kTypeTest, test.record.RequestID, test.record.MServer) + " přijat");
    manager_.requests().post([self, handlers, request = std::move(test.record)] {
      handlers->handleTestRequest(*self, request);
    });
  }
}

// A "send" the journal knows is never imported again: one in progress gets its result when it
// ends, a finished one its stored result.
void WebSocketClient::handleSend(SendMessage request) {
  RequestHandlers* handlers = manager_.options().handlers;
  std::shared_ptr<WebSocketClient> self = shared_from_this();
  std::string name = requestLogName(kTypeSend, request.RequestID, request.MServer);
  if (!isJournalled(request.RequestID)) {
    log(LogLevel::Info, name + " přijat");
    auto results = std::make_shared<ImportResults>(self, request.RequestID, false);
    handlers->handleSendRequest(std::move(results), std::move(request));
    return;
  }
  Error why;
  switch (journal_->claim(request.RequestID, &why)) {
    case RequestJournal::Claim::Unavailable: {
      log(LogLevel::Error, name + " odmítnut: záznam požadavků nelze použít: " + why.text);
      ResultMessage refused{
          .RequestID = request.RequestID,
          .Success = false,
          .Error = notImported("záznam požadavků nelze použít (" + why.text +
                               "). Pošlete ho znovu, až bude záznam opět v pořádku.")};
      auto results = std::make_shared<ImportResults>(self, request.RequestID, false);
      manager_.requests().post([results, refused] { (void)results->sendUnsentResult(refused); });
      return;
    }
    case RequestJournal::Claim::InProgress:
      log(LogLevel::Info, name + " přijat znovu během importu: odpověď přijde s jeho výsledkem");
      return;
    case RequestJournal::Claim::Finished:
      log(LogLevel::Info, name + " přijat znovu: odpověď ze záznamu požadavků, bez importu");
      manager_.requests().post([self, id = request.RequestID] { self->answerFromJournal(id); });
      return;
    case RequestJournal::Claim::New:
      log(LogLevel::Info, name + " přijat");
      break;
  }
  auto results = std::make_shared<ImportResults>(self, request.RequestID, true);
  handlers->handleSendRequest(std::move(results), std::move(request));
}

void WebSocketClient::answerFromJournal(const std::string& requestId) {
  std::optional<std::string> stored = journal_->storedResult(requestId);
  if (!stored) return;
  journal_->markDelivered(requestId, false);  // held until written, like a new result
  (void)writeJournalled(requestId, *stored);
}

// A write under way may take the whole write limit (a large result to a slow service), and
// every other unit's ping would wait behind it.
bool WebSocketClient::pingTick(const std::shared_ptr<WebSocket>& conn) {
  if (writeMu_.try_lock()) {
    MutexLock writing(writeMu_, std::adopt_lock);
    return writePingLocked(conn);
  }
  std::shared_ptr<WebSocketClient> self = shared_from_this();
  manager_.tasks().start([self, conn] { (void)self->writePingOn(conn); });
  return true;
}

bool WebSocketClient::writePingOn(const std::shared_ptr<WebSocket>& conn) {
  MutexLock writing(writeMu_);
  return writePingLocked(conn);
}

bool WebSocketClient::writePingLocked(const std::shared_ptr<WebSocket>& conn) {
  if (currentConnection(true) != conn) return true;
  conn->setWriteDeadline(Clock::now() + timings_.write);
  Status pinged = conn->writePing();
  if (pinged) return true;
  dropConnection(conn, writeFailure(pinged.error()));
  return false;
}

}  // namespace torvak
