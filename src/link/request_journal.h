// What became of a unit's "send" requests, kept on disk, so that a document is imported at most
// once whatever the network or the agent does, and the service always learns the outcome:
// a request id seen again is answered from here instead of importing again, and results that
// could not be written wait here for the next connection, across restarts too.
//
// The file holds one JSON object per line, each an event of one request: "start" (written to
// disk before the import begins), "result" (the result message, written to disk before it goes
// to the service) and "delivered" (written into a connection; not flushed, since losing it only
// means the result is written once more). It never holds an API key, a password or a document.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/deadline.h"
#include "common/result.h"
#include "settings/append_file.h"

namespace torvak {

// The answer to a request whose import had started when the agent was stopped or crashed.
inline constexpr std::string_view kUnknownOutcomeText =
    "Výsledek předchozího pokusu o import není známý, protože agent byl během importu ukončen. "
    "Zkontrolujte v POHODĚ, zda byl doklad naimportován, a teprve potom ho pošlete znovu.";

struct JournalLimits {
  int64_t keepMilliseconds = 7LL * 24 * 60 * 60 * 1000;  // entries older than this are dropped
  std::size_t maxEntries = 10000;                        // the oldest finished ones go first
  // Lines appended beyond twice those of the last rewrite before the file is written anew,
  // so that a small journal is not rewritten at every request.
  std::size_t rewriteSlack = 1000;
};

// Milliseconds since the Unix epoch: entries outlive the process, so steady time will not do.
using WallClock = std::function<int64_t()>;
int64_t systemWallMilliseconds();

class RequestJournal {
 public:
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
  // Imports that started and never ended become results with kUnknownOutcomeText. Fails only
  // when the file exists and cannot be read, or the journal cannot be written again.
  // A file that exists but cannot be read (held open by another program) is tried again for
  // `patience`.
  static Result<std::unique_ptr<RequestJournal>> open(std::string path,
                                                      Clock::duration patience = {},
                                                      JournalLimits limits = {},
                                                      WallClock clock = systemWallMilliseconds);

  // For each "send": New puts the request in progress (in memory; see recordStart).
  Claim claim(const std::string& requestId, Error* why = nullptr);
  // On disk before the import starts. A failure leaves the request in progress in memory.
  Status recordStart(const std::string& requestId);
  // On disk before the result goes to the service; the request is finished from now on.
  Status recordResult(const std::string& requestId, std::string resultBytes);
  std::optional<std::string> storedResult(const std::string& requestId);
  // A request claimed and never carried out (its document did not go to the mServer): claimed
  // anew when sent again. A finished request is kept.
  void forget(const std::string& requestId);
  // The result has been written into a connection (or, with false, must be written again).
  void markDelivered(const std::string& requestId, bool delivered = true);
  // Finished results not delivered yet whose request ended at most `hold` ago, oldest first.
  std::vector<HeldResult> heldResults(Clock::duration hold);

  std::size_t size();

  RequestJournal(const RequestJournal&) = delete;
  RequestJournal& operator=(const RequestJournal&) = delete;

  struct Entry {
    bool finished = false;
    int64_t startedAt = 0;
    int64_t finishedAt = 0;
    std::string result{};  // the result message, once finished
    bool delivered = false;
    uint64_t order = 0;  // claim order, for eviction
  };

 private:
  RequestJournal(std::string path, JournalLimits limits, WallClock clock);

  void insertLocked(const std::string& requestId, Entry entry);
  void evictLocked();
  void dropExpiredLocked();
  std::string snapshotLocked();
  Status appendLine(std::string line, bool durable);
  Status openForAppendsLocked();
  Status rewrite();

  const std::string path_;
  const JournalLimits limits_;
  const WallClock clock_;

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  // (order, id) in claim order; an id whose entry has another order is stale.
  std::deque<std::pair<uint64_t, std::string>> claimOrder_;  // guarded by mu_
  uint64_t nextOrder_ = 0;                                   // guarded by mu_

  // Never taken while mu_ is held, so that disk writes do not hold up claims; a rewrite takes
  // mu_ inside it briefly, to copy the entries.
  std::mutex fileMu_;
  std::unique_ptr<AppendFile> file_;  // guarded by fileMu_
  std::size_t lines_ = 0;             // guarded by fileMu_: lines in the file
  std::size_t linesAtRewrite_ = 0;    // guarded by fileMu_
};

}  // namespace torvak
