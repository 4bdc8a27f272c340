// One unit's link to the service: connects, authenticates with the unit's key, answers the
// service's pings, keeps the connection alive with ping frames, hands requests to the handlers
// and writes their results back; reconnects with a back-off until closed.
//
// Thread-safe. Its tasks hold it alive (shared ownership) and end after Close().
//
// Locks: writeMu_ keeps the client's own writes one at a time and in order; mu_ guards the
// state and is never held while anything is written, so that neither Close() nor the tray's
// snapshot ever waits for a write (a stalled service can hold one for the whole write limit).
// Order: writeMu_ before mu_.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/event.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/result.h"
#include "link/connection_status.h"
#include "link/import_outcome.h"
#include "link/ping_timer.h"
#include "link/protocol.h"
#include "link/request_handlers.h"
#include "link/request_journal.h"
#include "link/timings.h"
#include "net/tls.h"
#include "net/websocket.h"

namespace torvak {

class ConnectionManager;

inline constexpr std::string_view kUserAgentPrefix = "TORVAK-Agent/";

// The unit's journal file in the journal folder, e.g. "requests-0123456789abcdef.jsonl".
std::string journalFileName(std::string_view apiKey);

// Not a WebSocket in itself (net's WebSocket is the protocol): one unit's authenticated link.
class WebSocketClient final : public ResultChannel,
                              public std::enable_shared_from_this<WebSocketClient> {
 public:
  WebSocketClient(std::string url, std::string apiKey, ConnectionManager& manager);

  // The client's life: attempts with back-off until Close(). Runs on a task of its own.
  void connectWithRetry();
  // One attempt: handshake and authentication; on success the read and ping loops run.
  Status Connect();
  // Writes one message on the current connection (also before authentication: "auth", "pong").
  Status sendJSON(std::string_view message) EXCLUDES(writeMu_);
  bool IsConnected() EXCLUDES(mu_);
  // Ends the client for good: a close frame (1000) is attempted, if it can be written by
  // `closeFrameBy`, and the connection closed, which ends a write in progress.
  void Close(TimePoint closeFrameBy = Clock::now());
  // The machine resumed from sleep or its network changed: a back-off under way ends at once,
  // and a connected link is checked with a ping frame; one that brings nothing back within
  // timings.linkCheck is left for a new connection.
  void wake();

  // ResultChannel: a result that is not journalled (a "test", a request without an id) waits
  // in memory for the next authenticated connection when it cannot be written now.
  Status sendResult(const ResultMessage& result) EXCLUDES(writeMu_) override;
  std::string unitName() EXCLUDES(mu_) override;
  std::string logName() EXCLUDES(mu_) override;

  // A "send" result: on disk in the unit's journal first, then written when an authenticated
  // connection can take it, now or after the next "auth_ok", across restarts too.
  Status sendJournalledResult(const ResultMessage& result);
  // The result of a "send" carried out for this unit (not one answered from the journal).
  void recordImport(const ResultMessage& result);
  // On disk before a journalled import begins; a failure is logged, and the import must not go.
  Status startJournalledImport(const std::string& requestId);
  // A journalled request whose document never went to the mServer is new again.
  void forgetUnsent(const std::string& requestId);
  const void* unit() const override { return this; }

  ConnectionStatus connectionStatus() EXCLUDES(mu_);

 private:
  struct HeldResult {
    std::string bytes;
    TimePoint expires;
  };

  bool openJournal();
  void setConnectedLocked(bool connected) REQUIRES(mu_);
  void setLastErrorLocked(std::string text, bool refused = false) REQUIRES(mu_);
  Status authenticate(const std::shared_ptr<WebSocket>& conn);
  // Ends a failed attempt; `lastError` absent leaves the shown error as it was.
  Status failAttempt(const std::shared_ptr<WebSocket>& conn, std::optional<std::string> lastError,
                     bool report, bool refused = false);
  void acceptUnit(const AuthOKMessage& ok);
  void recordUnitInSettings(int64_t unitID, const std::string& unitName);
  void startLoops(const std::shared_ptr<WebSocket>& conn, const std::shared_ptr<Event>& ended);
  void readLoop(const std::shared_ptr<WebSocket>& conn, const std::shared_ptr<Event>& ended,
                PingTimer::Id pings);
  void leaveReadLoop(const std::shared_ptr<WebSocket>& conn, const std::shared_ptr<Event>& ended,
                     PingTimer::Id pings);
  void handleMessage(std::string bytes);
  void handleSend(SendMessage request);
  bool isJournalled(const std::string& requestId) const;
  void answerFromJournal(const std::string& requestId);
  // The connection's turn on the manager's ping timer, which must not wait for a write under
  // way: then the ping frame waits for it on a task of its own. False once `conn` is dropped.
  bool pingTick(const std::shared_ptr<WebSocket>& conn);
  // A ping frame on `conn` if it is still the current authenticated connection; false when it
  // could not be written (the connection is then dropped).
  bool writePingOn(const std::shared_ptr<WebSocket>& conn) EXCLUDES(writeMu_);
  bool writePingLocked(const std::shared_ptr<WebSocket>& conn) REQUIRES(writeMu_);
  // Checks the current authenticated link on a task of its own, unless a check is under way
  // or the count of wakes is still `unlessWakesAre`.
  void startLinkCheck(std::optional<uint64_t> unlessWakesAre);
  void checkLink(const std::shared_ptr<WebSocket>& conn, const std::shared_ptr<Event>& ended);
  enum class RetryWait { Closed, Elapsed, Woken };
  // The back-off between attempts; a wake after attempt `wakesAtAttempt` started ends it.
  RetryWait waitToRetry(TimePoint until, uint64_t wakesAtAttempt);
  // The current connection; with `authenticated`, only once "auth_ok" has come on it.
  std::shared_ptr<WebSocket> currentConnection(bool authenticated) EXCLUDES(mu_);
  // A failed write ends the connection (see dropConnection).
  Status writeOn(const std::shared_ptr<WebSocket>& conn, std::string_view message)
      REQUIRES(writeMu_);
  // Closes `conn`; `why` goes to the log, once per connection.
  static std::string writeFailure(const Error& error);
  void dropConnection(const std::shared_ptr<WebSocket>& conn, std::string_view why);
  // A journalled result on `conn`, marked delivered once written.
  Status deliverJournalled(const std::shared_ptr<WebSocket>& conn, const std::string& requestId,
                           std::string_view bytes) REQUIRES(writeMu_);
  // The same on the current authenticated connection, if any; else it stays held.
  Status writeJournalled(const std::string& requestId, std::string_view bytes) EXCLUDES(writeMu_);
  void flushHeldResults(const std::shared_ptr<WebSocket>& conn) REQUIRES(writeMu_);
  void notifyUpdate();
  // A log line of this unit; takes mu_ for the name.
  void log(LogLevel level, std::string_view text) EXCLUDES(mu_);
  void logDisconnect(const Error& error);
  void logUnreadable(std::string_view kind);

  const std::string url_;
  const std::string apiKey_;
  ConnectionManager& manager_;
  const LinkTimings& timings_;
  Event done_;

  // Set by the client's own task before its first attempt, never changed; none when the
  // manager keeps no journals.
  // Shared with a closed client of the same unit whose tasks are still winding down.
  std::shared_ptr<RequestJournal> journal_;

  Mutex writeMu_ ACQUIRED_BEFORE(mu_);  // held for the whole of each write by the client
  Mutex mu_;
  std::condition_variable_any wakeCv_;  // with mu_: a wake or Close() during a back-off
  uint64_t wakes_ GUARDED_BY(mu_) = 0;
  bool checkingLink_ GUARDED_BY(mu_) = false;
  std::shared_ptr<WebSocket> conn_ GUARDED_BY(mu_);  // the latest handshake's connection
  bool connected_ GUARDED_BY(mu_) = false;
  int64_t unitID_ GUARDED_BY(mu_) = 0;
  std::string unitName_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  bool refused_ GUARDED_BY(mu_) = false;
  WallTime since_ GUARDED_BY(mu_);
  std::optional<ImportOutcome> lastImport_ GUARDED_BY(mu_);
  std::shared_ptr<Event> disconnected_ GUARDED_BY(mu_);  // this attempt's end
  std::deque<HeldResult> heldResults_ GUARDED_BY(mu_);   // oldest first
};

}  // namespace torvak
