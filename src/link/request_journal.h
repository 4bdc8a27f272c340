// What became of a unit's "send" requests, kept on disk, so that a document is imported at most
// once whatever the network, the disk, the clock or the agent does, and the service always
// learns the outcome: a request id seen again is answered from here instead of importing again,
// and results that could not be written wait here for the next connection, across restarts too.
//
// The file holds one JSON object per line, each an event of one request: "start" (written to
// disk before the import begins), "result" (the result message, written to disk before it goes
// to the service), "delivered" (written into a connection; not flushed, since losing it only
// means the result is written once more) and "done" (the compact record of a request whose full
// result is no longer kept: its id's hash, outcome, document number and time; written by the
// rewrites). It never holds an API key, a password or a document.
//
// Two memories: full results for 7 days and at most 10,000 (JournalLimits), and beside them
// the ids of requests carried out, with their outcome (FinishedIds), up to 100,000, dropped by
// count alone. A full result that ages out or is pushed out becomes such a record, so that the
// id is still Finished and storedResult() still answers, from the record.
//
// Ids: empty ids are never journalled (the client does not ask). An id over kMaxWholeIdBytes is
// kept, in memory and on disk, only as its 128-bit hash ("idHash" in its lines, in place of
// "id"); its full result is kept without the id (the message's "requestId" empty) and
// storedResult(id) puts the caller's id back. heldResults() gives such a result only while the
// process that imported it runs (it keeps the whole id until the result is delivered): after a
// restart its id is unknown, and the service gets the result when it sends the request again.
//
// The file is read in pieces: a line over kMaxLineBytes, a line that is not one the journal
// writes (wrong member types, an unknown event, a "result" that is not a result message of that
// id, an id over kMaxWholeIdBytes) is damage: never applied, and the file is set aside.
//
// A journal that cannot be read or written (not a file, no permission, a full disk, a file held
// by another program) keeps the unit off no imports: claim() answers Unavailable, with the
// reason, and reads it again at most every JournalLimits::reopenEvery until it can. A record
// that fails returns the system's reason and is written again with the next rewrite; a rewrite
// that fails is tried again with a back-off, the journal appending to the file it has meanwhile.
// Every failure goes to the log, at most one line a minute.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/deadline.h"
#include "common/mutex.h"
#include "common/result.h"
#include "link/finished_ids.h"
#include "settings/append_file.h"

namespace torvak {

// The answer to a request whose import had started when the agent was stopped or crashed.
inline constexpr std::string_view kUnknownOutcomeText =
    "Výsledek předchozího pokusu o import není známý, protože agent byl během importu ukončen. "
    "Zkontrolujte v POHODĚ, zda byl doklad naimportován, a teprve potom ho pošlete znovu.";

struct JournalLimits {
  // Full results older than this become compact records.
  int64_t keepMilliseconds = 7LL * 24 * 60 * 60 * 1000;
  std::size_t maxEntries = 10000;       // full results; the oldest finished ones go first
  std::size_t maxFinishedIds = 100000;  // compact records; the oldest go first
  // Lines appended beyond twice those of the last rewrite before the file is written anew,
  // so that a small journal is not rewritten at every request.
  std::size_t rewriteSlack = 1000;
  // A failed rewrite is tried again after this, twice as long after each failure up to the
  // longest; the journal appends to the file it has meanwhile.
  Clock::duration rewriteRetryFirst = std::chrono::seconds(1);
  Clock::duration rewriteRetryLongest = std::chrono::minutes(1);
  // A journal that could not be read or written is tried again at a claim at most this often.
  Clock::duration reopenEvery = std::chrono::seconds(1);
};

// Milliseconds since the Unix epoch: entries outlive the process, so steady time will not do.
using WallClock = std::function<int64_t()>;
int64_t systemWallMilliseconds();

class RequestJournal {
 public:
  static constexpr std::size_t kMaxWholeIdBytes = 1024;
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

  enum class Claim {
    New,         // first seen: now in progress; carry it out
    InProgress,  // being carried out: its result goes out when it ends
    Finished,    // answered before: storedResult() has the answer
    // The journal cannot be read or written now (`why` says why): the request must not be
    // carried out, since nothing would keep it from being carried out twice. Tried again at
    // the next claim.
    Unavailable,
  };

  struct HeldResult {
    std::string requestId;
    std::string bytes;
  };

  // Reads the journal at `path`; a missing file is an empty journal. A file with lines that
  // cannot be read is damaged: it is set aside and the entries that could be read are kept.
  // Imports that started and never ended become results with kUnknownOutcomeText. A file that
  // exists but cannot be read (held open by another program) is tried again for `patience`.
  // Never fails: a journal that cannot be read or written is opened unavailable() and claims
  // are Unavailable until it can. `unit` names the unit in the log.
  static Result<std::unique_ptr<RequestJournal>> open(std::string path,
                                                      Clock::duration patience = {},
                                                      JournalLimits limits = {},
                                                      WallClock clock = systemWallMilliseconds,
                                                      std::string unit = {});

  // Why the journal cannot be used, as of its last attempt; nullopt when it can.
  std::optional<Error> unavailable();

  // For each "send" with a non-empty id: New puts the request in progress (in memory; see
  // recordStart).
  Claim claim(const std::string& requestId, Error* why = nullptr);
  // On disk before the import starts; the failure's text is the system's reason (e.g. "No
  // space left on device"). A failure forgets the claim: the caller must not carry the request
  // out, and the id is New again at its next claim.
  Status recordStart(const std::string& requestId);
  // On disk before the result goes to the service; the request is finished from now on, in
  // memory even when the disk fails (the next rewrite writes it).
  Status recordResult(const std::string& requestId, std::string resultBytes);
  std::optional<std::string> storedResult(const std::string& requestId);
  // A request claimed and never carried out (its document did not go to the mServer): claimed
  // anew when sent again. A finished request is kept.
  void forget(const std::string& requestId);
  // The result has been written into a connection (or, with false, must be written again).
  void markDelivered(const std::string& requestId, bool delivered = true);
  // Finished results not delivered yet whose request ended at most `hold` ago, oldest first.
  std::vector<HeldResult> heldResults(Clock::duration hold);

  std::size_t size();             // full results and requests in progress
  std::size_t finishedIds();      // compact records
  std::size_t finishedIdBytes();  // the memory the compact records take

  // For tests: called at each attempt to write the file anew, once the journal has closed it.
  void setBeforeRewrite(std::function<void()> hook);

  RequestJournal(const RequestJournal&) = delete;
  RequestJournal& operator=(const RequestJournal&) = delete;

  struct Entry {
    bool finished = false;
    int64_t startedAt = 0;
    int64_t finishedAt = 0;
    std::string result{};  // the result message, once finished (without an id over the limit)
    Outcome outcome = Outcome::Unknown;
    std::string documentNumber{};
    bool delivered = false;
    uint64_t order = 0;    // claim order, for eviction
    std::string longId{};  // an id over the limit, until its result is delivered
  };

 private:
  RequestJournal(std::string path, JournalLimits limits, WallClock clock, std::string unit);

  struct Replay;
  Status loadLocked(Clock::duration patience) REQUIRES(fileMu_);
  void applyLocked(std::string_view line, Replay& replay) REQUIRES(mu_);
  void insertLocked(const std::string& key, Entry entry) REQUIRES(mu_);
  void forgetLocked(const std::string& key, const Entry& entry) REQUIRES(mu_);
  void evictLocked() REQUIRES(mu_);
  void dropExpiredLocked() REQUIRES(mu_);
  void finishLocked(Entry& entry, int64_t at, std::string result) REQUIRES(mu_);
  std::string snapshotLocked() REQUIRES(mu_);
  Status appendLine(std::string line, bool durable) EXCLUDES(fileMu_, mu_);
  Status appendLocked(std::string_view line, bool durable) REQUIRES(fileMu_);
  void rewriteIfDueLocked() REQUIRES(fileMu_);
  Status rewriteLocked() REQUIRES(fileMu_);
  Status openForAppendsLocked() REQUIRES(fileMu_);
  void noteFailureLocked(std::string_view what, const Error& error) REQUIRES(fileMu_);
  void noteRecoveryLocked() REQUIRES(fileMu_);

  const std::string path_;
  const JournalLimits limits_;
  const WallClock clock_;
  const std::string unit_;

  Mutex mu_;
  // By key: the id itself, or for an id over the limit a key made of its hash.
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  // (order, key) in claim order; a key whose entry has another order is stale.
  std::deque<std::pair<uint64_t, std::string>> claimOrder_ GUARDED_BY(mu_);
  uint64_t nextOrder_ GUARDED_BY(mu_) = 0;
  FinishedIds finished_ GUARDED_BY(mu_);

  // Set once the file has been read; claims until then are Unavailable.
  std::atomic<bool> loaded_{false};

  // Taken before mu_, never while mu_ is held, so that disk writes do not hold up claims; a
  // rewrite takes mu_ inside it briefly, to copy the entries.
  Mutex fileMu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<AppendFile> file_ GUARDED_BY(fileMu_);
  std::size_t lines_ GUARDED_BY(fileMu_) = 0;  // lines in the file
  std::size_t linesAtRewrite_ GUARDED_BY(fileMu_) = 0;
  Error unavailable_ GUARDED_BY(fileMu_){};  // why, while not loaded_
  TimePoint nextLoadAt_ GUARDED_BY(fileMu_){};
  bool missedLines_ GUARDED_BY(fileMu_) = false;          // records that are not on disk yet
  bool tornTail_ GUARDED_BY(fileMu_) = false;             // the file may end in part of a line
  Clock::duration rewriteBackoff_ GUARDED_BY(fileMu_){};  // zero after a rewrite that worked
  TimePoint nextRewriteAt_ GUARDED_BY(fileMu_){};
  bool appendFailed_ GUARDED_BY(fileMu_) = false;   // the last append failed
  bool failing_ GUARDED_BY(fileMu_) = false;        // since the last success
  bool failureLogged_ GUARDED_BY(fileMu_) = false;  // since the last recovery
  TimePoint nextFailureLog_ GUARDED_BY(fileMu_){};
  std::size_t unloggedFailures_ GUARDED_BY(fileMu_) = 0;
  std::function<void()> beforeRewrite_ GUARDED_BY(fileMu_);
};

}  // namespace torvak
