#include "bridge/mserver_queue.h"

#include <utility>

#include "common/ascii.h"

namespace torvak {

namespace {

// Imports of different mServers run side by side; this only keeps a flood of mServers from
// exhausting the process.
constexpr std::size_t kMaxThreads = 256;

}  // namespace

std::string mServerKey(const MServerConfig& mserver) {
  return lowerAscii(mserver.Host) + ":" + std::to_string(mserver.Port);
}

MServerQueue::Turn::Turn(MServerQueue* queue, std::string mserver)
    : queue_(queue), mserver_(std::move(mserver)) {}

MServerQueue::Turn::Turn(Turn&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), mserver_(std::move(other.mserver_)) {}

MServerQueue::Turn::~Turn() {
  release();
}

void MServerQueue::Turn::release() {
  if (MServerQueue* queue = std::exchange(queue_, nullptr)) queue->nextTurn(mserver_);
}

MServerQueue::MServerQueue(MServerQueueLimits limits, std::function<TimePoint()> now)
    : limits_(limits), now_(std::move(now)), pool_(kMaxThreads, std::chrono::minutes(1)) {}

bool MServerQueue::push(const std::string& mserver, Job job) {
  MutexLock lock(mu_);
  // A document larger than the whole allowance still goes when nothing else waits: it is in
  // memory already, and refusing it would refuse it for ever.
  bool full = load_.waiting >= limits_.maxWaiting ||
              (load_.waiting > 0 && load_.bytes + job.bytes > limits_.maxWaitingBytes);
  if (closed_ || full) {
    unrunLocked(std::move(job), closed_ ? Unrun::Closed : Unrun::Full);
    return false;
  }
  load_.waiting += 1;
  load_.bytes += job.bytes;
  Server& server = servers_[mserver];
  std::deque<Waiting>& own = server.units[job.unit];
  if (own.empty()) server.turns.push_back(job.unit);
  own.push_back({std::move(job), now_()});
  if (!server.busy) {
    server.busy = true;
    nextTurnLocked(mserver);
  }
  return true;
}

void MServerQueue::unrunLocked(Job job, Unrun why) {
  pool_.post([unrun = std::move(job.unrun), why, load = load_] { unrun(why, load); });
}

void MServerQueue::close() {
  MutexLock lock(mu_);
  closed_ = true;
  for (auto& [mserver, server] : servers_) {
    Waiting next;
    while (popLocked(server, next)) unrunLocked(std::move(next.job), Unrun::Closed);
  }
}

MServerQueue::Load MServerQueue::load() {
  MutexLock lock(mu_);
  return load_;
}

bool MServerQueue::popLocked(Server& server, Waiting& out) {
  if (server.turns.empty()) return false;
  const void* unit = server.turns.front();
  server.turns.pop_front();
  auto own = server.units.find(unit);
  out = std::move(own->second.front());
  own->second.pop_front();
  if (own->second.empty()) {
    server.units.erase(own);
  } else {
    server.turns.push_back(unit);  // its next job after the other units' next ones
  }
  load_.waiting -= 1;
  load_.bytes -= out.job.bytes;
  return true;
}

void MServerQueue::nextTurn(const std::string& mserver) {
  MutexLock lock(mu_);
  nextTurnLocked(mserver);
}

void MServerQueue::nextTurnLocked(const std::string& mserver) {
  Server& server = servers_[mserver];
  Waiting next;
  for (;;) {
    if (!popLocked(server, next)) {
      servers_.erase(mserver);  // idle: nothing runs, nothing waits
      return;
    }
    if (now_() - next.since <= limits_.maxWait) break;
    unrunLocked(std::move(next.job), Unrun::WaitedTooLong);
  }
  // Off the thread that released the turn, which still has its own result to deliver.
  auto run = std::make_shared<Waiting>(std::move(next));
  pool_.post([this, run, mserver] { run->job.run(Turn(this, mserver)); });
}

}  // namespace torvak
