#include "link/websocket_client.h"

#include <atomic>
#include <utility>

#include "common/app_info.h"
#include "common/log.h"
#include "link/connection_manager.h"
#include "net/sha1.h"
#include "settings/config.h"

namespace torvak {

// Named after the key without showing it: the file must never hold or reveal an API key.
std::string journalFileName(std::string_view apiKey) {
  static constexpr char kHex[] = "0123456789abcdef";
  Sha1Digest digest = sha1("TORVAK request journal\n" + std::string(apiKey));
  std::string name = "requests-";
  for (std::size_t i = 0; i < 8; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  return name + ".jsonl";
}

namespace {

// "2 s", or "250 ms" for the short waits of tests.
std::string waitText(Clock::duration wait) {
  auto ms = std::chrono::duration_cast<Milliseconds>(wait).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

WebSocketClient::WebSocketClient(std::string url, std::string apiKey, ConnectionManager& manager)
    : url_(std::move(url)),
      apiKey_(std::move(apiKey)),
      manager_(manager),
      timings_(manager.options().timings),
      since_(std::chrono::system_clock::now()) {}

void WebSocketClient::connectWithRetry() {
  if (!openJournal()) {
    done_.wait();  // without a journal object a unit could import a document twice: it stays off
    return;
  }
  Clock::duration backoff = timings_.backoffFirst;
  while (!done_.isSet()) {
    auto ended = std::make_shared<Event>();
    uint64_t wakes = 0;
    {
      MutexLock lock(mu_);
      disconnected_ = ended;
      wakes = wakes_;
    }
    if (Connect().ok()) {
      // A wake during the attempt may have found the unit not yet authenticated; the link just
      // made may already be one that leads nowhere.
      startLinkCheck(wakes);
      ended->wait();  // Close() ends the connection too, so this also wakes for done
      if (done_.isSet()) return;
      backoff = timings_.backoffFirst;
      MutexLock lock(mu_);
      wakes = wakes_;
    }
    if (done_.isSet()) return;
    log(LogLevel::Info, "Další pokus o připojení za " + waitText(backoff));
    switch (waitToRetry(Clock::now() + backoff, wakes)) {
      case RetryWait::Closed:
        return;
      case RetryWait::Woken:  // a new network: the waits start over
        backoff = timings_.backoffFirst;
        break;
      case RetryWait::Elapsed:
        backoff = nextBackoff(backoff, timings_);
        break;
    }
  }
}

WebSocketClient::RetryWait WebSocketClient::waitToRetry(TimePoint until, uint64_t wakesAtAttempt) {
  MutexLock lock(mu_);
  bool stop = wakeCv_.wait_until(
      lock, until, [&]() REQUIRES(mu_) { return done_.isSet() || wakes_ != wakesAtAttempt; });
  if (!stop) return RetryWait::Elapsed;
  return done_.isSet() ? RetryWait::Closed : RetryWait::Woken;
}

void WebSocketClient::wake() {
  {
    MutexLock lock(mu_);
    ++wakes_;
    wakeCv_.notify_all();
  }
  startLinkCheck(std::nullopt);
}

void WebSocketClient::startLinkCheck(std::optional<uint64_t> unlessWakesAre) {
  std::shared_ptr<WebSocket> conn;
  std::shared_ptr<Event> ended;
  {
    MutexLock lock(mu_);
    if (unlessWakesAre == wakes_) return;
    if (!connected_ || checkingLink_ || done_.isSet()) return;
    checkingLink_ = true;
    conn = conn_;
    ended = disconnected_;
  }
  std::shared_ptr<WebSocketClient> self = shared_from_this();
  manager_.tasks().start([self, conn, ended] {
    self->checkLink(conn, ended);
    MutexLock lock(self->mu_);
    self->checkingLink_ = false;
  });
}

// Any bytes from the service after the ping frame will do: its pong, a ping or a request.
void WebSocketClient::checkLink(const std::shared_ptr<WebSocket>& conn,
                                const std::shared_ptr<Event>& ended) {
  TimePoint asked = Clock::now();
  if (!writePingOn(conn)) return;
  if (ended->waitUntil(asked + timings_.linkCheck)) return;
  if (conn->lastReceived() >= asked) return;
  dropConnection(conn, "Spojení po probuzení neodpovídá, naváže se nové");
}

// A journal that cannot be read or written keeps the unit connected: "test" requests go on,
// and each "send" is answered as not imported until the journal works again (it is tried at
// each one). The user learns the journal's own reason, once.
bool WebSocketClient::openJournal() {
  if (manager_.options().journalFolder.empty()) return true;
  Result<std::shared_ptr<RequestJournal>> opened = manager_.openJournal(apiKey_);
  if (!opened) {  // not a journal that cannot be used: no journal object at all
    {
      MutexLock lock(mu_);
      setLastErrorLocked("Záznam požadavků nelze otevřít: " + opened.error().text);
    }
    log(LogLevel::Error, "Jednotka se až do restartu nepřipojí, záznam požadavků nelze otevřít: " +
                             opened.error().text);
    notifyUpdate();
    return false;
  }
  journal_ = std::move(opened).value();
  if (std::optional<Error> why = journal_->unavailable()) {
    log(LogLevel::Error, "Záznam požadavků nelze použít (" + why->text +
                             "): jednotka se připojí, ale doklady nebude importovat, dokud ho "
                             "nepůjde číst a zapisovat");
    if (const auto& report = manager_.options().reportProblem) {
      report("Záznam požadavků jednotky s API klíčem končícím „" + keyTail(apiKey_) +
             "“ nelze použít: " + why->text +
             "\n\nJednotka se připojí, ale doklady, které služba pošle, nenaimportuje, aby "
             "žádný nebyl naimportován dvakrát. Agent to zkouší znovu s každým dokladem: jakmile "
             "půjde soubor číst i zapisovat, doklady se začnou importovat bez restartu.");
    }
  }
  return true;
}

Status WebSocketClient::Connect() {
  WebSocketOptions options;
  options.headers.push_back({"User-Agent", std::string(kUserAgentPrefix) + std::string(Version)});
  options.tls = manager_.options().tls;
  log(LogLevel::Info, "Připojování k " + url_);
  Result<std::unique_ptr<WebSocket>> opened =
      openWebSocket(url_, options, Clock::now() + timings_.handshake);
  if (!opened) {
    {
      MutexLock lock(mu_);
      setLastErrorLocked("Připojení selhalo: " + opened.error().text);
    }
    log(LogLevel::Warn, "Připojení selhalo: " + opened.error().text);
    notifyUpdate();
    return opened.error();
  }
  std::shared_ptr<WebSocket> conn = std::move(opened).value();
  {
    MutexLock lock(mu_);
    conn_ = conn;
  }
  return authenticate(conn);
}

Status WebSocketClient::failAttempt(const std::shared_ptr<WebSocket>& conn,
                                    std::optional<std::string> lastError, bool report,
                                    bool refused) {
  conn->close();
  if (lastError) {
    MutexLock lock(mu_);
    setLastErrorLocked(std::move(*lastError), refused);
  }
  if (report) notifyUpdate();
  return Error{ErrorKind::Protocol, "authentication failed"};
}

Status WebSocketClient::authenticate(const std::shared_ptr<WebSocket>& conn) {
  AuthMessage auth{.APIKey = apiKey_, .Version = std::string(Version)};
  if (Status sent = sendJSON(writeMessage(auth)); !sent) {
    log(LogLevel::Warn, "Přihlášení se nepodařilo odeslat: " + sent.error().text);
    return failAttempt(conn, "Chyba při autentizaci", false);
  }

  conn->setReadDeadline(Clock::now() + timings_.auth);
  Result<std::string> answer = conn->readMessage();
  if (!answer) {
    log(LogLevel::Warn, "Služba na přihlášení neodpověděla: " + answer.error().text);
    return failAttempt(conn, "Timeout autentizace", false);
  }

  Result<MessageType> kind = readMessageType(answer.value());
  if (!kind) {
    log(LogLevel::Warn, "Odpověď služby na přihlášení nelze přečíst");
    return failAttempt(conn, std::nullopt, false);
  }
  if (kind.value() == kTypeAuthError) {
    std::string message = readAuthErrorMessage(answer.value()).record.Message;
    log(LogLevel::Error, "Služba odmítla API klíč: " + message);
    return failAttempt(conn, std::move(message), true, true);
  }
  if (kind.value() != kTypeAuthOK) {
    log(LogLevel::Warn, "Nečekaná odpověď služby na přihlášení: " + kind.value());
    return failAttempt(conn, std::nullopt, false);
  }

  AuthOKMessage ok = readAuthOKMessage(answer.value()).record;
  acceptUnit(ok);
  conn->setReadDeadline(kNoDeadline);
  std::shared_ptr<Event> ended;
  {
    MutexLock lock(mu_);
    ended = disconnected_;
  }
  // The service may ping at once: the unit answers while its settings are still being saved,
  // which can take a while when many units authenticate together.
  startLoops(conn, ended);
  recordUnitInSettings(ok.UnitID, ok.UnitName);
  notifyUpdate();
  return {};
}

void WebSocketClient::acceptUnit(const AuthOKMessage& ok) {
  std::shared_ptr<WebSocket> conn;
  {
    MutexLock writing(writeMu_);  // held results go out before any new one
    {
      MutexLock lock(mu_);
      unitID_ = ok.UnitID;
      unitName_ = ok.UnitName;
      setConnectedLocked(true);
      setLastErrorLocked("");
      conn = conn_;
    }
    log(LogLevel::Info, "Přihlášeno jako jednotka " + std::to_string(ok.UnitID));
    flushHeldResults(conn);
  }
}

// Most authentications bring the id and name the settings already hold: nothing to write,
// unless the file holds the key in the clear.
void WebSocketClient::recordUnitInSettings(int64_t unitID, const std::string& name) {
  // A failed save changes nothing for the connection.
  (void)changeAndSaveConfig([&](Config& config) {
    for (UnitConfig& unit : config.Units) {
      if (unit.APIKey != apiKey_ || !unit.HasUsableKey()) continue;
      if (unit.UnitID == unitID && unit.Name == name && !keyAwaitsProtection(unit)) return false;
      unit.UnitID = unitID;
      unit.Name = name;
      return true;
    }
    return false;
  });
}

std::shared_ptr<WebSocket> WebSocketClient::currentConnection(bool authenticated) {
  MutexLock lock(mu_);
  if (authenticated && !connected_) return nullptr;
  return conn_;
}

Status WebSocketClient::writeOn(const std::shared_ptr<WebSocket>& conn, std::string_view message) {
  conn->setWriteDeadline(Clock::now() + timings_.write);
  Status written = conn->writeText(message);
  if (!written) dropConnection(conn, writeFailure(written.error()));
  return written;
}

std::string WebSocketClient::writeFailure(const Error& error) {
  return "Zápis do spojení selhal, spojení se zavírá: " + error.text;
}

// After one failed write nothing more can be written on a connection, so keeping it would
// leave the unit deaf: connected in appearance, its pongs and results lost. Closing it ends
// the read loop, and the unit connects again with the usual back-off. Told once: the messages
// already read still get their answers written, and each of those fails at once too.
void WebSocketClient::dropConnection(const std::shared_ptr<WebSocket>& conn, std::string_view why) {
  bool first;
  {
    MutexLock lock(mu_);
    first = conn_ == conn && connected_;
    if (conn_ == conn) setConnectedLocked(false);
  }
  if (first) log(LogLevel::Warn, why);
  conn->close();
}

Status WebSocketClient::sendJSON(std::string_view message) {
  MutexLock writing(writeMu_);
  std::shared_ptr<WebSocket> conn = currentConnection(false);
  if (!conn) return Error{ErrorKind::Closed, "not connected"};
  return writeOn(conn, message);
}

// Results wait for an authenticated connection: one written before "auth" would be refused,
// and one lost with a dropped connection would make the service send the document again.
Status WebSocketClient::sendResult(const ResultMessage& result) {
  std::string bytes = writeMessage(result);
  MutexLock writing(writeMu_);
  if (std::shared_ptr<WebSocket> conn = currentConnection(true)) {
    if (Status written = writeOn(conn, bytes); written) return written;
  }
  MutexLock lock(mu_);
  heldResults_.push_back({std::move(bytes), Clock::now() + timings_.resultHold});
  return Error{ErrorKind::Closed, "not connected: the result waits for the next connection"};
}

Status WebSocketClient::sendJournalledResult(const ResultMessage& result) {
  std::string bytes = writeMessage(result);
  // A result the disk has not taken still goes out: the service must learn it either way.
  (void)journal_->recordResult(result.RequestID, bytes);
  return writeJournalled(result.RequestID, bytes);
}

Status WebSocketClient::writeJournalled(const std::string& requestId, std::string_view bytes) {
  MutexLock writing(writeMu_);
  std::shared_ptr<WebSocket> conn = currentConnection(true);
  if (!conn) return Error{ErrorKind::Closed, "not connected: the result waits in the journal"};
  return deliverJournalled(conn, requestId, bytes);
}

Status WebSocketClient::deliverJournalled(const std::shared_ptr<WebSocket>& conn,
                                          const std::string& requestId, std::string_view bytes) {
  Status written = writeOn(conn, bytes);
  if (written) journal_->markDelivered(requestId);
  return written;
}

// Oldest first: the journal's, then those of requests that are not journalled.
void WebSocketClient::flushHeldResults(const std::shared_ptr<WebSocket>& conn) {
  if (journal_) {
    for (const RequestJournal::HeldResult& held : journal_->heldResults(timings_.resultHold)) {
      if (!deliverJournalled(conn, held.requestId, held.bytes)) return;
      log(LogLevel::Info,
          "Požadavek „" + held.requestId + "“: výsledek ze záznamu požadavků odeslán po připojení");
    }
  }
  std::deque<HeldResult> waiting;
  {
    MutexLock lock(mu_);
    waiting.swap(heldResults_);
  }
  TimePoint now = Clock::now();
  while (!waiting.empty()) {
    if (waiting.front().expires > now && !writeOn(conn, waiting.front().bytes)) break;
    waiting.pop_front();
  }
  MutexLock lock(mu_);  // what did not go out goes back ahead of newer ones
  heldResults_.insert(heldResults_.begin(), waiting.begin(), waiting.end());
}

std::string WebSocketClient::unitName() {
  MutexLock lock(mu_);
  return unitName_;
}

std::string WebSocketClient::logName() {
  return logUnit(apiKey_, unitName());
}

void WebSocketClient::log(LogLevel level, std::string_view text) {
  logEvent(level, logName(), text);
}

void WebSocketClient::logDisconnect(const Error& error) {
  if (error.kind == ErrorKind::Timeout) {
    log(LogLevel::Warn, "Spojení ukončeno: služba nic neposlala " + waitText(timings_.read));
  } else {
    // A close frame's status and reason are in the text.
    bool quiet = error.kind == ErrorKind::Closed && (error.code == 1000 || error.code == 1001);
    log(quiet ? LogLevel::Info : LogLevel::Warn, "Spojení ukončeno: " + error.text);
  }
}

bool WebSocketClient::IsConnected() {
  MutexLock lock(mu_);
  return connected_;
}

ConnectionStatus WebSocketClient::connectionStatus() {
  MutexLock lock(mu_);
  return {apiKey_, unitID_, unitName_, connected_, lastError_, refused_, since_, lastImport_};
}

void WebSocketClient::setConnectedLocked(bool connected) {
  if (connected_ == connected) return;
  connected_ = connected;
  since_ = std::chrono::system_clock::now();
}

void WebSocketClient::setLastErrorLocked(std::string text, bool refused) {
  lastError_ = std::move(text);
  refused_ = refused;
}

void WebSocketClient::recordImport(const ResultMessage& result) {
  static std::atomic<uint64_t> imports{0};
  {
    MutexLock lock(mu_);
    lastImport_ = ImportOutcome{std::chrono::system_clock::now(),
                                result.Success,
                                result.DocumentNumber,
                                result.Error,
                                result.RequestID,
                                ++imports};
  }
  notifyUpdate();
}

// Waits for a write in progress at most until `closeFrameBy` (Quit and the end of the Windows
// session run this on the tray's thread): the close frame goes only if it can by then, and
// closing the connection ends any write still under way.
void WebSocketClient::Close(TimePoint closeFrameBy) {
  done_.set();
  std::shared_ptr<WebSocket> conn;
  bool wasConnected;
  {
    MutexLock lock(mu_);
    conn.swap(conn_);
    wasConnected = connected_;
    setConnectedLocked(false);
    wakeCv_.notify_all();  // a back-off under way ends
  }
  if (wasConnected) log(LogLevel::Info, "Spojení ukončeno agentem");
  if (!conn) return;
  conn->setWriteDeadline(closeFrameBy);
  (void)conn->writeClose(1000);
  conn->close();
}

void WebSocketClient::notifyUpdate() {
  manager_.notifyUpdate();
}

}  // namespace torvak
