#include "link/connection_manager.h"

#include "common/log.h"
#include "common/mutex.h"
#include "link/websocket_client.h"
#include "settings/file_store.h"

namespace torvak {

std::atomic<ConnectionManager*> globalManager{nullptr};

namespace {

// Request threads that have had nothing to do for this long end.
constexpr auto kIdleRequestThreadLife = std::chrono::minutes(1);
constexpr auto kCloseFrameGrace = std::chrono::milliseconds(250);

}  // namespace

ConnectionManager::ConnectionManager(std::string serverURL, LinkOptions options)
    : serverURL_(std::move(serverURL)),
      options_(std::move(options)),
      requests_(kMaxRequestsInProgress, kIdleRequestThreadLife),
      pings_(options_.timings.ping) {}

ConnectionManager::~ConnectionManager() {
  CloseAll();
  waitForTasks(kNoDeadline);
}

void ConnectionManager::SetUpdateCallback(std::function<void()> onUpdate) {
  onUpdate_ = std::move(onUpdate);
}

void ConnectionManager::notifyUpdate() {
  if (!onUpdate_) return;
  {
    MutexLock lock(updateMu_);
    if (updating_) {
      updateAgain_ = true;
      return;
    }
    updating_ = true;
  }
  for (;;) {
    onUpdate_();
    MutexLock lock(updateMu_);
    if (!updateAgain_) {
      updating_ = false;
      return;
    }
    updateAgain_ = false;
  }
}

void ConnectionManager::AddConnection(const std::string& apiKey) {
  WriterMutexLock lock(mu_);
  if (connections_.contains(apiKey)) return;
  auto client = std::make_shared<WebSocketClient>(serverURL_, apiKey, *this);
  connections_.emplace(apiKey, client);
  tasks_.start([client] { client->connectWithRetry(); });
}

void ConnectionManager::RemoveConnection(const std::string& apiKey) {
  TimePoint closeFrameBy = Clock::now() + kCloseFrameGrace;
  WriterMutexLock lock(mu_);
  auto found = connections_.find(apiKey);
  if (found == connections_.end()) return;
  found->second->Close(closeFrameBy);
  connections_.erase(found);
}

std::vector<ConnectionStatus> ConnectionManager::GetStatuses() {
  ReaderMutexLock lock(mu_);
  std::vector<ConnectionStatus> statuses;
  statuses.reserve(connections_.size());
  for (const auto& entry : connections_) statuses.push_back(entry.second->connectionStatus());
  return statuses;
}

std::pair<int, int> ConnectionManager::GetConnectedCount() {
  ReaderMutexLock lock(mu_);
  int connected = 0;
  for (const auto& entry : connections_) connected += entry.second->IsConnected() ? 1 : 0;
  return {connected, static_cast<int>(connections_.size())};
}

void ConnectionManager::CloseAll() {
  // One short grace for every close frame together: a write under way on some connection may
  // end in time, but closing never waits long, however many units there are.
  TimePoint closeFramesBy = Clock::now() + kCloseFrameGrace;
  WriterMutexLock lock(mu_);
  for (const auto& entry : connections_) entry.second->Close(closeFramesBy);
  connections_.clear();
}

void ConnectionManager::wakeAll() {
  ReaderMutexLock lock(mu_);
  for (const auto& entry : connections_) entry.second->wake();
}

// Two journals on one file would each believe they alone know what was imported.
Result<std::shared_ptr<RequestJournal>> ConnectionManager::openJournal(const std::string& apiKey) {
  std::shared_ptr<OpenJournal> entry;
  {
    MutexLock lock(journalsMu_);
    std::shared_ptr<OpenJournal>& slot = journals_[apiKey];
    if (!slot) slot = std::make_shared<OpenJournal>();
    entry = slot;
  }
  MutexLock lock(entry->mu);
  if (std::shared_ptr<RequestJournal> open = entry->journal.lock()) return open;
  // A journal that cannot be used opens all the same, unavailable until it can be.
  Result<std::unique_ptr<RequestJournal>> opened = RequestJournal::open(
      joinPath(options_.journalFolder, journalFileName(apiKey)), options_.journalPatience, {},
      systemWallMilliseconds, logUnit(apiKey, {}));
  if (!opened) return opened.error();
  std::shared_ptr<RequestJournal> journal = std::move(opened).value();
  entry->journal = journal;
  return journal;
}

bool ConnectionManager::waitForTasks(TimePoint deadline) {
  return tasks_.waitIdle(deadline);
}

}  // namespace torvak
