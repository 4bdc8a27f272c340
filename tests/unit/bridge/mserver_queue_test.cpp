/*
 * Checks the queue that lets one import at a time into each mServer: its order, the turns between
 * units, expiry, limits and closing. The helper makes jobs that signal their start and then block
 * on a gate found by name, so a test can line others up behind a running job and decide when the
 * turn moves on. Whatever becomes of a job adds one line to a list under a mutex, and the tests
 * compare that list. A name stands for one gate, so within a test each job needs its own.
 */
#include "bridge/mserver_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/event.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

// Units are told apart by address, so two separate objects are enough; their values play no part.
const char unitA = 'A', unitB = 'B';

// Jobs that note what became of them and hold their mServer until the test lets them go.
class Jobs {
 public:
  // Every job is let go, and the queue's threads end, while the jobs' state is still here.
  ~Jobs() {
    {
      std::lock_guard lock(mu_);
      for (auto& [name, gate] : gates_) gate->release.set();
    }
    // Outside the lock: a job let go above still calls holding(), which takes mu_, and waiting for
    // its thread with mu_ held would deadlock.
    queue_.reset();
  }

  // The reference stays good until the next call, which replaces the queue, or until the end of
  // Jobs.
  MServerQueue& queue(
      MServerQueueLimits limits = {},
      std::function<TimePoint()> now = [] { return Clock::now(); }) {
    queue_ = std::make_unique<MServerQueue>(limits, std::move(now));
    return *queue_;
  }

  // With `handBackFirst` the job gives its turn back at once and then waits, as an import does
  // while its result is being delivered.
  MServerQueue::Job job(const void* unit, const std::string& name, std::size_t bytes = 0,
                        bool handBackFirst = false) {
    // The job shares ownership of its gate and finds it before it is queued, so running it needs
    // no lookup in the map.
    std::shared_ptr<Gate> gate = gateOf(name);
    MServerQueue::Job job;
    job.unit = unit;
    job.bytes = bytes;
    job.run = [this, gate, name, handBackFirst](MServerQueue::Turn turn) {
      note("run " + name);
      holding(+1);
      if (handBackFirst) {
        // Counted down before the turn is released: the next job may start at that very moment,
        // and counting later could show two holders where there was one.
        holding(-1);
        turn.release();
      }
      // Set after the early release, so once a test sees such a job started, its turn has already
      // been given back.
      gate->started.set();
      gate->release.wait();
      if (!handBackFirst) holding(-1);
    };
    job.unrun = [this, name](MServerQueue::Unrun why, MServerQueue::Load load) {
      switch (why) {
        case MServerQueue::Unrun::WaitedTooLong:
          return note("expired " + name);
        case MServerQueue::Unrun::Full:
          // The count comes from the load passed along with the refusal: "refused too big behind
          // 1" means one job was waiting then.
          return note("refused " + name + " behind " + std::to_string(load.waiting));
        case MServerQueue::Unrun::Closed:
          return note("closed " + name);
      }
    };
    return job;
  }

  bool started(const std::string& name) {
    // Bounded, so a job that never gets its turn fails the test instead of hanging it.
    return gateOf(name)->started.waitUntil(Clock::now() + 10s);
  }
  void let(const std::string& name) { gateOf(name)->release.set(); }
  // Waits for `name` to start, then lets it end.
  bool runs(const std::string& name) {
    if (!started(name)) return false;
    let(name);
    return true;
  }

  // Waits until `count` things have happened to the jobs.
  std::vector<std::string> seen(std::size_t count) {
    // At most 1000 pauses of 10 ms, about ten seconds. After that it returns what there is, and
    // the caller's comparison shows what is missing.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (seen_.size() >= count) return seen_;
      }
      // An event nobody sets serves as a pause. It is waited for without the lock, so that jobs
      // can go on adding lines.
      Event().waitUntil(Clock::now() + 10ms);
    }
    std::lock_guard lock(mu_);
    return seen_;
  }

  int mostAtOnce() {
    std::lock_guard lock(mu_);
    return mostAtOnce_;
  }

 private:
  struct Gate {
    Event started, release;
  };

  std::shared_ptr<Gate> gateOf(const std::string& name) {
    std::lock_guard lock(mu_);
    // A new name inserts a null pointer, filled in below. Whichever asks first, the test or the
    // job, both end up with the same gate.
    std::shared_ptr<Gate>& gate = gates_[name];
    if (!gate) gate = std::make_shared<Gate>();
    return gate;
  }

  void holding(int change) {
    std::lock_guard lock(mu_);
    holding_ += change;
    mostAtOnce_ = std::max(mostAtOnce_, holding_);
  }

  void note(std::string line) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(line));
  }

  // Members are destroyed in reverse order, so left alone the queue would go last, after the mutex
  // and map its jobs use. The destructor resets it first for that reason.
  std::unique_ptr<MServerQueue> queue_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  std::vector<std::string> seen_;
  int holding_ = 0, mostAtOnce_ = 0;  // jobs holding a turn
};

using Seen = std::vector<std::string>;

TEST(MServerQueue, OneJobAtATimePerMServerInOrderWithUnitsTakingTurns) {
  Jobs jobs;
  MServerQueue& queue = jobs.queue();
  ASSERT_TRUE(queue.push("pohoda:444", jobs.job(&unitA, "a1")));
  ASSERT_TRUE(jobs.started("a1"));
  for (const char* name : {"a2", "a3", "a4"}) queue.push("pohoda:444", jobs.job(&unitA, name));
  for (const char* name : {"b1", "b2"}) queue.push("pohoda:444", jobs.job(&unitB, name));

  // "a1" held the turn while the rest lined up. a3 and a4 were queued before b1, yet the units
  // alternate: a2, b1, a3, b2, and a4 last because B has nothing left.
  for (const char* name : {"a1", "a2", "b1", "a3", "b2", "a4"}) {
    ASSERT_TRUE(jobs.runs(name)) << name << " did not run in its turn";
  }
  EXPECT_EQ(jobs.seen(6), (Seen{"run a1", "run a2", "run b1", "run a3", "run b2", "run a4"}));
  EXPECT_EQ(jobs.mostAtOnce(), 1);
  EXPECT_EQ(queue.load().waiting, 0u);
}

TEST(MServerQueue, DifferentMServersRunSideBySideAndAHandedBackTurnLetsTheNextGo) {
  Jobs jobs;
  MServerQueue& queue = jobs.queue();
  // "second" has the same key as "first" and can start only because that one hands its turn back;
  // "elsewhere" has a key of its own. No gate is opened before the three checks.
  queue.push("pohoda:444", jobs.job(&unitA, "first", 0, true));
  queue.push("pohoda:444", jobs.job(&unitA, "second"));
  queue.push("other:444", jobs.job(&unitA, "elsewhere"));
  // Neither "first" (still delivering) nor "elsewhere" has ended, and "second" goes.
  EXPECT_TRUE(jobs.started("first"));
  EXPECT_TRUE(jobs.started("elsewhere"));
  EXPECT_TRUE(jobs.started("second"));
}

TEST(MServerQueue, AJobThatWaitedTooLongIsExpiredUnrun) {
  std::atomic<int64_t> elapsedMs{0};
  TimePoint origin = Clock::now();
  Jobs jobs;
  // Time is the origin plus elapsedMs, so ten minutes pass without waiting. The counter is atomic
  // because the queue may ask for the time on a thread of its own.
  MServerQueue queue({.maxWait = 10min}, [&] { return origin + Milliseconds(elapsedMs.load()); });
  queue.push("pohoda:444", jobs.job(&unitA, "slow"));
  ASSERT_TRUE(jobs.started("slow"));
  queue.push("pohoda:444", jobs.job(&unitA, "stale"));
  queue.push("pohoda:444", jobs.job(&unitB, "stale too"));
  elapsedMs = 10 * 60 * 1000;  // exactly the limit: still runs
  queue.push("pohoda:444", jobs.job(&unitA, "in time"));
  // The two stale jobs have now waited 600001 ms against a limit of 600000, while "in time",
  // pushed one step earlier, has waited 1 ms.
  elapsedMs += 1;
  jobs.let("slow");
  ASSERT_TRUE(jobs.runs("in time"));
  // The expired are answered on threads of their own, so the next job may start before them.
  Seen seen = jobs.seen(4);
  // The first line keeps its place, since "slow" had started before the others were pushed. The
  // other three may come in any order.
  std::sort(seen.begin() + 1, seen.end());
  EXPECT_EQ(seen, (Seen{"run slow", "expired stale", "expired stale too", "run in time"}));
}

TEST(MServerQueue, RefusesBeyondItsCountAndItsBytesButNeverALoneDocument) {
  Jobs jobs;
  MServerQueue& queue = jobs.queue({.maxWaiting = 2, .maxWaitingBytes = 100});
  queue.push("pohoda:444", jobs.job(&unitA, "running", 500));  // running: no longer waiting
  ASSERT_TRUE(jobs.started("running"));
  EXPECT_TRUE(queue.push("pohoda:444", jobs.job(&unitA, "w1", 60)));
  // 60 waiting and 60 more make 120, over the limit of 100. The 40 of "w2" then bring it to
  // exactly 100, which fits, and the next job fails on the count of 2 although it has no bytes.
  EXPECT_FALSE(queue.push("pohoda:444", jobs.job(&unitA, "too big", 60)));
  EXPECT_TRUE(queue.push("pohoda:444", jobs.job(&unitB, "w2", 40)));
  EXPECT_FALSE(queue.push("pohoda:444", jobs.job(&unitA, "one too many", 0)));
  EXPECT_EQ(queue.load().waiting, 2u);
  EXPECT_EQ(queue.load().bytes, 100u);
  Seen seen = jobs.seen(3);
  EXPECT_EQ(seen[0], "run running");
  Seen refusals(seen.begin() + 1, seen.end());
  std::sort(refusals.begin(), refusals.end());
  EXPECT_EQ(refusals, (Seen{"refused one too many behind 2", "refused too big behind 1"}));
  jobs.let("running");
  ASSERT_TRUE(jobs.runs("w1"));
  ASSERT_TRUE(jobs.runs("w2"));

  // Ten times the byte limit, but nothing else is waiting. Without this exception a document
  // larger than the limit could never be sent.
  EXPECT_TRUE(queue.push("pohoda:444", jobs.job(&unitA, "alone", 1000)));
  EXPECT_TRUE(jobs.runs("alone"));
}

TEST(MServerQueue, ClosedItRunsNothingThatHasNotBegun) {
  Jobs jobs;
  MServerQueue& queue = jobs.queue();
  queue.push("pohoda:444", jobs.job(&unitA, "under way"));
  ASSERT_TRUE(jobs.started("under way"));
  queue.push("pohoda:444", jobs.job(&unitA, "waiting"));
  // Returns while "under way" is still blocked on its gate, so closing does not wait for a running
  // job.
  queue.close();
  // A late job is answered twice over: push gives false, and the job's unrun hears that the queue
  // is closed.
  EXPECT_FALSE(queue.push("other:444", jobs.job(&unitB, "late")));
  Seen seen = jobs.seen(3);
  std::sort(seen.begin() + 1, seen.end());
  EXPECT_EQ(seen, (Seen{"run under way", "closed late", "closed waiting"}));
  jobs.let("under way");  // what has begun ends as it would have
}

TEST(MServerQueue, TellsMServersApartByHostWithoutCaseAndPort) {
  EXPECT_EQ(mServerKey({.Host = "Pohoda.Local", .Port = 444}), "pohoda.local:444");
  EXPECT_NE(mServerKey({.Host = "pohoda", .Port = 444}),
            mServerKey({.Host = "pohoda", .Port = 445}));
}

}  // namespace
}  // namespace torvak
