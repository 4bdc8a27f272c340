// One import at a time per mServer. POHODA's mServer carries out one request at a time and
// keeps the others waiting inside it, where their time limit runs out although POHODA imports
// them later: a batch of invoices came back as failed and was imported all the same. So the
// agent keeps them waiting itself, and a document's time limit starts only when it goes out.
//
// Jobs wait per mServer (host and port, whichever unit sends them): those of one unit in
// arrival order, the units taking turns. A job that waited longer than `maxWait` is not run
// but expired, and the queue as a whole holds at most `maxWaiting` jobs and `maxWaitingBytes`
// of their documents: a job beyond that is refused at once. Jobs, expiries and the next turn
// run on the queue's own threads, never on the caller's. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "common/deadline.h"
#include "common/mutex.h"
#include "link/protocol.h"
#include "link/task_pool.h"

namespace torvak {

struct MServerQueueLimits {
  Clock::duration maxWait = std::chrono::minutes(10);
  std::size_t maxWaiting = 2000;
  std::size_t maxWaitingBytes = std::size_t{256} << 20;
};

// The mServer a request goes to, as the queue tells them apart: "host:port", the host in
// lower case.
std::string mServerKey(const MServerConfig& mserver);

class MServerQueue {
 public:
  // The mServer's turn, held by the job that runs: released (or destroyed) once the mServer
  // has answered, so that the next job goes while this one's result is still being delivered.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    void release();

   private:
    friend class MServerQueue;
    Turn(MServerQueue* queue, std::string mserver);
    MServerQueue* queue_ = nullptr;
    std::string mserver_;
  };

  struct Load {
    std::size_t waiting = 0;
    std::size_t bytes = 0;
  };

  // Why a job was not run.
  enum class Unrun {
    WaitedTooLong,  // longer than maxWait
    Full,           // the limits refused it (`Load` says how full the queue was)
    Closed,         // the queue was closed before its turn
  };

  struct Job {
    const void* unit = nullptr;  // jobs of one unit keep their order; units take turns
    std::size_t bytes = 0;       // the memory it holds while it waits
    std::function<void(Turn)> run;
    std::function<void(Unrun, Load)> unrun;
  };

  explicit MServerQueue(
      MServerQueueLimits limits = {}, std::function<TimePoint()> now = [] { return Clock::now(); });
  MServerQueue(const MServerQueue&) = delete;
  MServerQueue& operator=(const MServerQueue&) = delete;

  // Queues the job for `mserver` and returns at once. When the limits refuse it, or the queue
  // is closed, its `unrun` runs instead (on the queue's thread) and push returns false.
  bool push(const std::string& mserver, Job job);
  Load load();
  // From now on no job runs that has not begun: those waiting, and any pushed later, are unrun.
  void close();

 private:
  struct Waiting {
    Job job;
    TimePoint since;
  };
  struct Server {
    bool busy = false;                                 // a job holds its turn
    std::map<const void*, std::deque<Waiting>> units;  // each unit's jobs, oldest first
    std::deque<const void*> turns;                     // units with jobs, next first
  };

  // Gives the mServer's turn to its next job that has not waited too long, on a thread of the
  // pool; with none left the mServer is idle.
  void nextTurn(const std::string& mserver) EXCLUDES(mu_);
  void nextTurnLocked(const std::string& mserver) REQUIRES(mu_);
  bool popLocked(Server& server, Waiting& out) REQUIRES(mu_);
  void unrunLocked(Job job, Unrun why) REQUIRES(mu_);  // on a thread of the pool

  const MServerQueueLimits limits_;
  const std::function<TimePoint()> now_;
  Mutex mu_;
  std::map<std::string, Server> servers_ GUARDED_BY(mu_);  // those with a job running or waiting
  Load load_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  TaskPool pool_;  // last: its jobs use the members above to the end
};

}  // namespace torvak
