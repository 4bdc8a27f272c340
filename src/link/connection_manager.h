// The agent's connections to the service: one WebSocketClient per API key, all to the same
// address. Thread-safe. Lock order: the manager's lock before a client's.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "link/connection_status.h"
#include "link/ping_timer.h"
#include "link/request_handlers.h"
#include "link/request_journal.h"
#include "link/task_pool.h"
#include "link/task_tracker.h"
#include "link/timings.h"
#include "net/tls.h"

namespace torvak {

class WebSocketClient;

struct LinkOptions {
  LinkTimings timings;
  TlsSettings tls;
  RequestHandlers* handlers = nullptr;  // none: requests are ignored
  // Where each unit keeps its request journal; empty: no journal (requests are never
  // recognised when sent again).
  std::string journalFolder{};
  // How long a journal that cannot be read (held open by another program) is tried again when
  // the unit starts, before it connects with its journal unavailable.
  Clock::duration journalPatience = std::chrono::seconds(30);
  // Tells the user of a problem the unit's error line alone would hide (a journal that cannot
  // be read); called on the client's own task, may block it. None: not told.
  std::function<void(const std::string&)> reportProblem{};
};

// Requests carried out at the same time, for the whole agent. Each request may wait up to a
// minute on its own mServer, so they run side by side without a small limit; this cap only
// keeps a flood from exhausting the process. Further requests wait in arrival order.
inline constexpr std::size_t kMaxRequestsInProgress = 256;

class ConnectionManager {
 public:
  ConnectionManager(std::string serverURL, LinkOptions options = {});
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  // Closes every client and waits for their tasks.
  ~ConnectionManager();

  // Set once, before the first AddConnection: clients read it without a lock.
  void SetUpdateCallback(std::function<void()> onUpdate);
  // Runs the callback, if any, so that it sees the state as it is now. Called by the clients
  // with no lock held. Calls that come while the callback runs are merged: the thread running
  // it runs it once more for all of them and they return at once, so that a thousand units
  // connecting together cost a few refreshes of all units rather than a thousand.
  void notifyUpdate();

  // Makes sure the key has a client; returns at once.
  void AddConnection(const std::string& apiKey);
  // Closes the key's client, if any, and forgets it (a unit paused or removed). Its tasks wind
  // down by themselves, like those of CloseAll.
  void RemoveConnection(const std::string& apiKey);
  std::vector<ConnectionStatus> GetStatuses();
  // (connected, total)
  std::pair<int, int> GetConnectedCount();
  // Closes every client and forgets them. Harmless twice.
  void CloseAll();
  // The machine resumed from sleep or its network changed: units waiting out a back-off try at
  // once, connected ones check that their link still answers (see WebSocketClient::wake).
  void wakeAll();

  // True when every task of every client (closed ones included) has ended before the deadline.
  bool waitForTasks(TimePoint deadline);

  // For the clients.
  const std::string& serverURL() const { return serverURL_; }
  const LinkOptions& options() const { return options_; }
  TaskTracker& tasks() { return tasks_; }
  TaskPool& requests() { return requests_; }
  // Every connection's ping frames, at the interval of the timings.
  PingTimer& pings() { return pings_; }
  // The unit's journal in the journal folder. One object per file for the whole process: a
  // client made again for the key (a unit paused and resumed) shares it with the closed one
  // while that one still finishes a request. A journal that cannot be read or written is
  // returned all the same, unavailable() until it can be.
  Result<std::shared_ptr<RequestJournal>> openJournal(const std::string& apiKey);

 private:
  const std::string serverURL_;
  const LinkOptions options_;
  std::function<void()> onUpdate_;
  Mutex updateMu_;
  bool updating_ GUARDED_BY(updateMu_) = false;     // a thread is running the callback
  bool updateAgain_ GUARDED_BY(updateMu_) = false;  // a call came meanwhile
  TaskTracker tasks_;
  TaskPool requests_;
  PingTimer pings_;
  SharedMutex mu_;
  std::map<std::string, std::shared_ptr<WebSocketClient>> connections_ GUARDED_BY(mu_);

  struct OpenJournal {
    Mutex mu;  // held while the journal is being opened, which may take its patience
    std::weak_ptr<RequestJournal> journal GUARDED_BY(mu);
  };
  Mutex journalsMu_;
  std::map<std::string, std::shared_ptr<OpenJournal>> journals_ GUARDED_BY(journalsMu_);
};

// The agent's one manager, set by the agent run before any connection exists and never
// replaced; null before that. Read by the tray and by the add-key task.
extern std::atomic<ConnectionManager*> globalManager;

}  // namespace torvak
