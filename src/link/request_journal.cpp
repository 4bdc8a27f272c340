#include "link/request_journal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/utf.h"
#include "link/outcome_texts.h"
#include "link/protocol.h"
#include "settings/file_store.h"
#include "settings/set_aside.h"

namespace torvak {

namespace {

constexpr std::string_view kStart = "start";
constexpr std::string_view kResult = "result";
constexpr std::string_view kDelivered = "delivered";
constexpr std::string_view kDone = "done";

constexpr std::string_view kOutcomeNames[] = {"success", "failure", "unknown"};

constexpr auto kFailureLogEvery = std::chrono::minutes(1);

// The key of an id over the limit: two bytes no UTF-8 text holds, then the 128-bit hash.
constexpr std::size_t kHashKeySize = 18;

bool isHashKey(std::string_view key) {
  return key.size() == kHashKeySize && key[0] == '\xff' && key[1] == '\xff';
}

std::string hashKey(const IdHash& hash) {
  std::string key = "\xff\xff";
  for (uint64_t half : hash) {
    for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>(half >> shift));
  }
  return key;
}

IdHash hashOfKey(std::string_view key) {
  if (!isHashKey(key)) return hashId(key);
  IdHash hash{};
  for (std::size_t i = 0; i < 16; ++i) {
    hash[i / 8] = (hash[i / 8] << 8) | static_cast<unsigned char>(key[2 + i]);
  }
  return hash;
}

std::string keyOf(std::string_view requestId) {
  if (requestId.size() <= RequestJournal::kMaxWholeIdBytes) return std::string(requestId);
  return hashKey(hashId(requestId));
}

// The lines' layout: compact, members in the order of their names, texts with only the escapes
// JSON requires. Ids come from the service; they are UTF-8 after the protocol reader, but a byte
// that is not must never make a line unwritable: it is written as U+FFFD.
class LineWriter {
 public:
  LineWriter& number(std::string_view name, int64_t value) {
    member(name) += std::to_string(value);
    return *this;
  }
  LineWriter& text(std::string_view name, std::string_view value) {
    appendPlainJsonString(member(name), value);
    return *this;
  }
  LineWriter& id(std::string_view key) {
    return isHashKey(key) ? text("idHash", hashText(hashOfKey(key))) : text("id", key);
  }
  std::string done() { return line_ + "}\n"; }

 private:
  std::string& member(std::string_view name) {
    if (line_.size() > 1) line_ += ',';
    appendPlainJsonString(line_, name);
    line_ += ':';
    return line_;
  }

  std::string line_ = "{";
};

std::string startLine(const std::string& key, int64_t at) {
  return LineWriter().number("at", at).text("event", kStart).id(key).done();
}

std::string deliveredLine(const std::string& key) {
  return LineWriter().text("event", kDelivered).id(key).done();
}

std::string doneLine(const IdHash& hash, const FinishedId& finished) {
  LineWriter line;
  line.number("at", finished.finishedAt).text("event", kDone).text("idHash", hashText(hash));
  if (!finished.documentNumber.empty()) line.text("number", finished.documentNumber);
  return line.text("outcome", kOutcomeNames[static_cast<int>(finished.outcome)]).done();
}

// A result line, or, for a result too long for a line the reader takes, the compact record.
std::string resultLine(const std::string& key, const RequestJournal::Entry& entry) {
  std::string line = LineWriter()
                         .number("at", entry.finishedAt)
                         .text("event", kResult)
                         .id(key)
                         .text("result", entry.result)
                         .done();
  if (line.size() <= RequestJournal::kMaxLineBytes) return line;
  return doneLine(hashOfKey(key), FinishedId{.outcome = entry.outcome,
                                             .finishedAt = entry.finishedAt,
                                             .documentNumber = entry.documentNumber});
}

const json::Value* member(const json::Value& object, std::string_view name) {
  return json::lastMember(object, name);
}

// A result message as writeMessage writes it: its members of the right types. Members it does
// not know are left alone.
std::optional<ResultMessage> readResult(std::string_view text) {
  json::Document document;
  if (!json::readDocument(text, document, "result") || !document.IsObject()) return std::nullopt;
  ResultMessage result;
  const json::Value* type = member(document, "type");
  const json::Value* id = member(document, "requestId");
  const json::Value* success = member(document, "success");
  if (type == nullptr || !type->IsString() || json::textOf(*type) != kTypeResult) {
    return std::nullopt;
  }
  if (id == nullptr || !id->IsString() || success == nullptr || !success->IsBool()) {
    return std::nullopt;
  }
  result.RequestID = std::string(json::textOf(*id));
  result.Success = success->GetBool();
  std::pair<std::string_view, std::string*> texts[] = {
      {"pohodaId", &result.PohodaID}, {"documentNumber", &result.DocumentNumber},
      {"message", &result.Message},   {"error", &result.Error},
      {"server", &result.Server},     {"status", &result.Status}};
  for (auto [name, into] : texts) {
    const json::Value* value = member(document, name);
    if (value == nullptr) continue;
    if (!value->IsString()) return std::nullopt;
    *into = std::string(json::textOf(*value));
  }
  if (const json::Value* status = member(document, "httpStatus"); status != nullptr) {
    if (!status->IsInt()) return std::nullopt;
    result.HTTPStatus = status->GetInt();
  }
  return result;
}

Outcome outcomeOf(const ResultMessage& result) {
  if (result.Success) return Outcome::Success;
  if (result.Error == kUnknownOutcomeText ||
      result.Error.find(kMaybeImportedSentence) != std::string::npos) {
    return Outcome::Unknown;
  }
  return Outcome::Failure;
}

std::string unknownOutcome(const std::string& id) {
  ResultMessage failure{
      .RequestID = id, .Success = false, .Error = std::string(kUnknownOutcomeText)};
  return writeMessage(failure);
}

// The day in the office's time zone, as Czech writes it: "12. 3. 2026".
std::string localDate(int64_t milliseconds) {
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &seconds) != 0) return "?";
#else
  if (localtime_r(&seconds, &local) == nullptr) return "?";
#endif
  char text[32];
  std::snprintf(text, sizeof text, "%d. %d. %d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900);
  return text;
}

// The answer to a request whose full result is no longer kept.
std::string answerFromRecord(const std::string& id, const FinishedId& finished) {
  ResultMessage answer{.RequestID = id, .Success = finished.outcome == Outcome::Success};
  std::string day = localDate(finished.finishedAt);
  switch (finished.outcome) {
    case Outcome::Success:
      answer.DocumentNumber = finished.documentNumber;
      answer.Message = "Doklad byl naimportován již " + day +
                       (finished.documentNumber.empty() ? "" : " jako " + finished.documentNumber) +
                       "; znovu se neimportuje.";
      break;
    case Outcome::Failure:
      answer.Error = "Doklad byl zpracován již " + day +
                     " a jeho import tehdy skončil chybou; znovu se neimportuje.";
      break;
    case Outcome::Unknown:
      answer.Error = "Doklad byl zpracován již " + day +
                     ", ale výsledek jeho importu není známý: zkontrolujte v POHODĚ, zda byl "
                     "naimportován. Znovu se neimportuje.";
      break;
  }
  return writeMessage(answer);
}

// A stored result of an id over the limit carries no id: the caller's goes back in.
std::string withId(const std::string& key, const std::string& id, const std::string& result) {
  if (!isHashKey(key)) return result;
  std::optional<ResultMessage> message = readResult(result);
  if (!message) return unknownOutcome(id);
  message->RequestID = id;
  return writeMessage(*message);
}

}  // namespace

struct RequestJournal::Replay {
  bool damaged = false;
  std::size_t inProgress = 0;  // started and not yet ended, so far
  std::string line;            // the line being read
  bool skipping = false;       // within a line over the limit: not kept
};

int64_t systemWallMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

RequestJournal::RequestJournal(std::string path, JournalLimits limits, WallClock clock,
                               std::string unit)
    : path_(std::move(path)),
      limits_(limits),
      clock_(std::move(clock)),
      unit_(std::move(unit)),
      finished_(limits.maxFinishedIds) {}

Result<std::unique_ptr<RequestJournal>> RequestJournal::open(std::string path,
                                                             Clock::duration patience,
                                                             JournalLimits limits, WallClock clock,
                                                             std::string unit) {
  std::unique_ptr<RequestJournal> journal(
      new RequestJournal(std::move(path), limits, std::move(clock), std::move(unit)));
  MutexLock fileLock(journal->fileMu_);
  if (Status loaded = journal->loadLocked(patience); !loaded) {
    // The unit tells of it, with a box; the journal logs only what follows.
    journal->unavailable_ = loaded.error();
    journal->nextLoadAt_ = Clock::now() + limits.reopenEvery;
    journal->failing_ = journal->failureLogged_ = true;
    journal->nextFailureLog_ = Clock::now() + kFailureLogEvery;
  }
  return journal;
}

std::optional<Error> RequestJournal::unavailable() {
  MutexLock fileLock(fileMu_);
  if (loaded_) return std::nullopt;
  return unavailable_;
}

// Reads the file into memory, line by line, and writes it anew; on failure, memory is empty.
Status RequestJournal::loadLocked(Clock::duration patience) {
  auto forgetAll = [this] {
    MutexLock lock(mu_);
    entries_.clear();
    claimOrder_.clear();
    finished_.clear();
  };
  Result<PathKind> kind = pathKind(path_);
  if (!kind) return Error{ErrorKind::Io, "soubor nelze přečíst: " + kind.error().text};
  if (kind.value() == PathKind::Folder) {
    return Error{ErrorKind::Io, "místo souboru " + path_ + " je složka"};
  }
  if (kind.value() == PathKind::Other) {
    return Error{ErrorKind::Io, path_ + " není obyčejný soubor"};
  }
  Replay replay;
  auto restart = [&] {
    forgetAll();
    replay = Replay{};
  };
  auto take = [&](std::string_view piece) {
    while (!piece.empty()) {
      std::size_t end = piece.find('\n');
      std::string_view part = piece.substr(0, end);
      if (!replay.skipping) {
        if (replay.line.size() + part.size() > kMaxLineBytes) {
          replay.damaged = true;
          replay.skipping = true;
          std::string().swap(replay.line);
        } else {
          replay.line.append(part);
        }
      }
      if (end == std::string_view::npos) return;
      piece.remove_prefix(end + 1);
      if (!replay.skipping && !replay.line.empty()) {
        MutexLock lock(mu_);
        applyLocked(replay.line, replay);
      }
      replay.skipping = false;
      replay.line.clear();
    }
  };
  // A last line without its line end is an append the process did not finish: not damage.
  if (kind.value() == PathKind::File) {
    Status read = readFileInPiecesPatiently(path_, patience, restart, take);
    if (!read && read.error().kind != ErrorKind::NotFound) {
      forgetAll();
      return Error{ErrorKind::Io, "soubor nelze přečíst: " + read.error().text};
    }
  }
  if (replay.damaged) (void)setAsideDamaged(path_);  // kept for support; what we read goes on

  {
    MutexLock lock(mu_);
    int64_t now = clock_();
    for (auto& [key, entry] : entries_) {
      if (entry.finished) continue;  // the agent ended during this import:
      finishLocked(entry, now, unknownOutcome(isHashKey(key) ? std::string() : key));
    }
    evictLocked();
  }
  file_.reset();
  if (Status rewritten = rewriteLocked(); !rewritten) {
    // A file that another program holds open may refuse to be replaced and still take appends:
    // go on with it, and write it anew later.
    if (Status opened = openForAppendsLocked(); !opened) {
      forgetAll();
      return Error{ErrorKind::Io, "do souboru nelze zapisovat: " + opened.error().text};
    }
    missedLines_ = true;
    rewriteBackoff_ = limits_.rewriteRetryFirst;
    nextRewriteAt_ = Clock::now() + rewriteBackoff_;
    noteFailureLocked("soubor se nepodařilo přepsat, zkusí se to znovu", rewritten.error());
  } else {
    noteRecoveryLocked();
  }
  loaded_ = true;
  return {};
}

// Applies one line, or marks the file damaged when it is none the journal writes. Replaying is
// idempotent and order-proof for one id: a start never reopens a finished request.
void RequestJournal::applyLocked(std::string_view text, Replay& replay) {
  auto damaged = [&replay] { replay.damaged = true; };
  json::Document line;
  if (!isValidUtf8(text) || !json::readDocument(text, line, "journal") || !line.IsObject()) {
    return damaged();
  }
  const json::Value* event = member(line, "event");
  const json::Value* id = member(line, "id");
  const json::Value* idHash = member(line, "idHash");
  const json::Value* atValue = member(line, "at");
  if (event == nullptr || !event->IsString() || (id == nullptr) == (idHash == nullptr)) {
    return damaged();
  }
  std::string key;
  if (id != nullptr) {
    if (!id->IsString() || id->GetStringLength() == 0 || id->GetStringLength() > kMaxWholeIdBytes) {
      return damaged();
    }
    key = std::string(json::textOf(*id));
  } else {
    std::optional<IdHash> hash =
        idHash->IsString() ? hashFromText(json::textOf(*idHash)) : std::nullopt;
    if (!hash) return damaged();
    key = hashKey(*hash);
  }
  // A whole number; one beyond int64 but within uint64 wraps, as it always has.
  int64_t at = 0;
  if (atValue != nullptr) {
    if (atValue->IsInt64()) {
      at = atValue->GetInt64();
    } else if (atValue->IsUint64()) {
      at = static_cast<int64_t>(atValue->GetUint64());
    } else {
      return damaged();
    }
  }
  std::string_view kind = json::textOf(*event);
  auto found = entries_.find(key);
  Entry* entry = found == entries_.end() ? nullptr : &found->second;

  if (kind == kStart) {
    if (entry == nullptr && !finished_.find(hashOfKey(key))) {
      // The agent never has more imports under way than it keeps entries: more is not its file,
      // and would only fill memory, since imports in progress are never evicted.
      if (replay.inProgress >= limits_.maxEntries) return damaged();
      insertLocked(key, Entry{.startedAt = at});
      ++replay.inProgress;
      evictLocked();
    }
    return;
  }
  if (kind == kResult) {
    const json::Value* resultValue = member(line, "result");
    if (resultValue == nullptr || !resultValue->IsString()) return damaged();
    std::string result(json::textOf(*resultValue));
    std::optional<ResultMessage> message = readResult(result);
    if (!message || message->RequestID != (isHashKey(key) ? std::string() : key)) {
      return damaged();
    }
    if (entry == nullptr) {
      if (finished_.find(hashOfKey(key))) return;
      insertLocked(key, Entry{.startedAt = at});
      entry = &entries_[key];
    } else if (!entry->finished) {
      --replay.inProgress;
    }
    finishLocked(*entry, at, std::move(result));
    evictLocked();
    return;
  }
  if (kind == kDelivered) {
    if (entry != nullptr) entry->delivered = true;
    return;
  }
  if (kind == kDone) {
    const json::Value* outcomeValue = member(line, "outcome");
    const json::Value* numberValue = member(line, "number");
    if (id != nullptr || outcomeValue == nullptr || !outcomeValue->IsString()) return damaged();
    auto name =
        std::find(std::begin(kOutcomeNames), std::end(kOutcomeNames), json::textOf(*outcomeValue));
    if (name == std::end(kOutcomeNames)) return damaged();
    FinishedId finished{.outcome = static_cast<Outcome>(name - std::begin(kOutcomeNames)),
                        .finishedAt = at};
    if (numberValue != nullptr) {
      if (!numberValue->IsString() ||
          numberValue->GetStringLength() > FinishedIds::kMaxDocumentNumber) {
        return damaged();
      }
      finished.documentNumber = std::string(json::textOf(*numberValue));
    }
    if (entry != nullptr) {
      if (entry->finished) return;  // the full result says more
      entries_.erase(found);        // its result was too long for a line
      --replay.inProgress;
    }
    finished_.add(hashOfKey(key), finished);
    return;
  }
  damaged();
}

void RequestJournal::insertLocked(const std::string& key, Entry entry) {
  entry.order = nextOrder_++;
  claimOrder_.emplace_back(entry.order, key);
  entries_[key] = std::move(entry);
}

void RequestJournal::finishLocked(Entry& entry, int64_t at, std::string result) {
  std::optional<ResultMessage> message = readResult(result);
  entry.finished = true;
  entry.finishedAt = at;
  entry.outcome = message ? outcomeOf(*message) : Outcome::Unknown;
  entry.documentNumber = message && message->Success ? message->DocumentNumber : std::string();
  entry.result = std::move(result);
}

// A full result that goes leaves its compact record: the id stays known.
void RequestJournal::forgetLocked(const std::string& key, const Entry& entry) {
  finished_.add(hashOfKey(key), FinishedId{.outcome = entry.outcome,
                                           .finishedAt = entry.finishedAt,
                                           .documentNumber = entry.documentNumber});
}

// The oldest finished entries go first; requests in progress are never forgotten, so the
// journal may exceed its limit by those for a while.
void RequestJournal::evictLocked() {
  std::deque<std::pair<uint64_t, std::string>> inProgress;
  while (entries_.size() > limits_.maxEntries && !claimOrder_.empty()) {
    auto [order, key] = std::move(claimOrder_.front());
    claimOrder_.pop_front();
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.order != order) continue;  // stale
    if (!found->second.finished) {
      inProgress.emplace_back(order, std::move(key));
      continue;
    }
    forgetLocked(key, found->second);
    entries_.erase(found);
  }
  claimOrder_.insert(claimOrder_.begin(), inProgress.begin(), inProgress.end());
}

void RequestJournal::dropExpiredLocked() {
  int64_t oldest = clock_() - limits_.keepMilliseconds;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    if (entry.finished && std::max(entry.startedAt, entry.finishedAt) < oldest) {
      forgetLocked(it->first, entry);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

RequestJournal::Claim RequestJournal::claim(const std::string& requestId, Error* why) {
  if (!loaded_) {
    MutexLock fileLock(fileMu_);
    if (!loaded_ && Clock::now() >= nextLoadAt_) {
      if (Status loaded = loadLocked({}); !loaded) {
        if (loaded.error().text != unavailable_.text) {
          failureLogged_ = false;
          nextFailureLog_ = {};
        }
        unavailable_ = loaded.error();
        nextLoadAt_ = Clock::now() + limits_.reopenEvery;
        noteFailureLocked("nelze ho použít, doklady se neimportují", unavailable_);
      }
    }
    if (!loaded_) {
      if (why != nullptr) *why = unavailable_;
      return Claim::Unavailable;
    }
  }
  std::string key = keyOf(requestId);
  MutexLock lock(mu_);
  auto found = entries_.find(key);
  if (found != entries_.end()) return found->second.finished ? Claim::Finished : Claim::InProgress;
  if (finished_.find(hashOfKey(key))) return Claim::Finished;
  insertLocked(key, Entry{.startedAt = clock_()});
  evictLocked();
  return Claim::New;
}

Status RequestJournal::recordStart(const std::string& requestId) {
  if (!loaded_) {
    MutexLock fileLock(fileMu_);
    if (!loaded_) return unavailable_;
  }
  std::string line;
  {
    MutexLock lock(mu_);
    std::string key = keyOf(requestId);
    auto found = entries_.find(key);
    if (found == entries_.end()) return {};  // evicted, or never claimed: nothing to record
    line = startLine(key, found->second.startedAt);
  }
  Status appended = appendLine(std::move(line), true);
  if (!appended) forget(requestId);  // it must not be carried out: new again when sent again
  return appended;
}

Status RequestJournal::recordResult(const std::string& requestId, std::string resultBytes) {
  std::string line;
  {
    MutexLock lock(mu_);
    int64_t now = clock_();
    std::string key = keyOf(requestId);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      insertLocked(key, Entry{.startedAt = now});
      found = entries_.find(key);
    }
    Entry& entry = found->second;
    if (isHashKey(key)) {
      std::optional<ResultMessage> message = readResult(resultBytes);
      if (message) {
        message->RequestID.clear();
        resultBytes = writeMessage(*message);
      } else {
        resultBytes = unknownOutcome({});
      }
      entry.longId = requestId;
    }
    finishLocked(entry, now, std::move(resultBytes));
    entry.delivered = false;
    line = resultLine(key, entry);
  }
  return appendLine(std::move(line), true);
}

std::optional<std::string> RequestJournal::storedResult(const std::string& requestId) {
  std::string key = keyOf(requestId);
  MutexLock lock(mu_);
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    if (!found->second.finished) return std::nullopt;
    return withId(key, requestId, found->second.result);
  }
  if (std::optional<FinishedId> finished = finished_.find(hashOfKey(key))) {
    return answerFromRecord(requestId, *finished);
  }
  return std::nullopt;
}

void RequestJournal::forget(const std::string& requestId) {
  MutexLock lock(mu_);
  auto found = entries_.find(keyOf(requestId));
  if (found != entries_.end() && !found->second.finished) entries_.erase(found);
}

void RequestJournal::markDelivered(const std::string& requestId, bool delivered) {
  std::string key = keyOf(requestId);
  {
    MutexLock lock(mu_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.delivered == delivered) return;
    found->second.delivered = delivered;
    if (isHashKey(key)) found->second.longId = delivered ? std::string() : requestId;
  }
  if (delivered) (void)appendLine(deliveredLine(key), false);
}

std::vector<RequestJournal::HeldResult> RequestJournal::heldResults(Clock::duration hold) {
  int64_t holdMs = std::chrono::duration_cast<std::chrono::milliseconds>(hold).count();
  std::vector<std::pair<std::pair<int64_t, uint64_t>, HeldResult>> found;
  {
    MutexLock lock(mu_);
    int64_t oldest = clock_() - holdMs;
    for (const auto& [key, entry] : entries_) {
      if (!entry.finished || entry.delivered || entry.finishedAt < oldest) continue;
      if (isHashKey(key)) {
        if (entry.longId.empty()) continue;  // read from the file: its id is not known
        found.push_back({{entry.finishedAt, entry.order},
                         {entry.longId, withId(key, entry.longId, entry.result)}});
      } else {
        found.push_back({{entry.finishedAt, entry.order}, {key, entry.result}});
      }
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HeldResult> held;
  held.reserve(found.size());
  for (auto& item : found) held.push_back(std::move(item.second));
  return held;
}

std::size_t RequestJournal::size() {
  MutexLock lock(mu_);
  return entries_.size();
}

std::size_t RequestJournal::finishedIds() {
  MutexLock lock(mu_);
  return finished_.size();
}

std::size_t RequestJournal::finishedIdBytes() {
  MutexLock lock(mu_);
  return finished_.memoryBytes();
}

void RequestJournal::setBeforeRewrite(std::function<void()> hook) {
  MutexLock fileLock(fileMu_);
  beforeRewrite_ = std::move(hook);
}

// Compact records first, oldest first, then the full entries in claim order.
std::string RequestJournal::snapshotLocked() {
  std::string content;
  finished_.forEach([&content](const IdHash& hash, const FinishedId& finished) {
    content += doneLine(hash, finished);
  });
  std::vector<std::pair<uint64_t, const std::pair<const std::string, Entry>*>> ordered;
  ordered.reserve(entries_.size());
  for (const auto& item : entries_) ordered.emplace_back(item.second.order, &item);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, item] : ordered) {
    const auto& [key, entry] = *item;
    std::string result = entry.finished ? resultLine(key, entry) : std::string();
    bool compact = entry.finished && result.find(R"("event":"done")") != std::string::npos;
    if (!compact) content += startLine(key, entry.startedAt);
    content += result;
    if (entry.delivered && !compact) content += deliveredLine(key);
  }
  return content;
}

// The whole journal from memory, replacing the file at once; appends go on after it, or, when
// it cannot be replaced, after the file there is.
Status RequestJournal::rewriteLocked() {
  std::string content;
  {
    MutexLock lock(mu_);
    dropExpiredLocked();
    content = snapshotLocked();
  }
  file_.reset();  // Windows replaces a file more readily when we do not hold it open
  if (beforeRewrite_) beforeRewrite_();
  if (Status written = writeFileAtomically(path_, content); !written) {
    (void)openForAppendsLocked();  // when it fails, the next append tries again
    return written;
  }
  tornTail_ = false;
  (void)openForAppendsLocked();
  linesAtRewrite_ = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  lines_ = linesAtRewrite_;
  return {};
}

Status RequestJournal::openForAppendsLocked() {
  if (file_) return {};
  Result<std::unique_ptr<AppendFile>> opened = openAppendFile(path_);
  if (!opened) return opened.error();
  file_ = std::move(opened).value();
  return {};
}

// A failed append (a full disk, a file another program holds) leaves the record to the next
// rewrite, which is tried as soon as an append works again.
Status RequestJournal::appendLine(std::string line, bool durable) {
  MutexLock fileLock(fileMu_);
  if (!loaded_) return unavailable_;
  if (Status appended = appendLocked(line, durable); !appended) {
    missedLines_ = true;
    appendFailed_ = true;
    noteFailureLocked("zápis se nepodařil, zapíše se znovu", appended.error());
    return appended;
  }
  if (appendFailed_) {
    appendFailed_ = false;
    nextRewriteAt_ = {};  // the file takes lines again: the missed ones go in now
  }
  rewriteIfDueLocked();
  return {};
}

Status RequestJournal::appendLocked(std::string_view line, bool durable) {
  if (Status opened = openForAppendsLocked(); !opened) return opened;
  std::string joined;
  if (tornTail_) {  // what a failed append left must not glue onto this line
    joined.reserve(line.size() + 1);
    joined.append("\n").append(line);
    line = joined;
  }
  if (Status appended = file_->append(line, durable); !appended) {
    if (appended.error().code == kTornAppend) tornTail_ = true;
    file_.reset();  // opened again for the next record
    return appended;
  }
  tornTail_ = false;
  ++lines_;
  if (!missedLines_) noteRecoveryLocked();
  return {};
}

// Appended lines outgrow the entries they describe; at about twice the lines of the last
// rewrite the file is written anew, so that it stays bounded by the entries it holds. A rewrite
// that fails is tried again after a back-off, not at every append.
void RequestJournal::rewriteIfDueLocked() {
  bool due = missedLines_ || lines_ > 2 * linesAtRewrite_ + limits_.rewriteSlack;
  if (!due || Clock::now() < nextRewriteAt_) return;
  if (Status rewritten = rewriteLocked(); !rewritten) {
    rewriteBackoff_ = rewriteBackoff_ == Clock::duration::zero()
                          ? limits_.rewriteRetryFirst
                          : std::min(rewriteBackoff_ * 2, limits_.rewriteRetryLongest);
    nextRewriteAt_ = Clock::now() + rewriteBackoff_;
    noteFailureLocked("soubor se nepodařilo přepsat, zkusí se to znovu", rewritten.error());
    return;
  }
  rewriteBackoff_ = {};
  nextRewriteAt_ = {};
  missedLines_ = false;
  noteRecoveryLocked();
}

// At most one line a minute, with the count of those left out.
void RequestJournal::noteFailureLocked(std::string_view what, const Error& error) {
  failing_ = true;
  TimePoint now = Clock::now();
  if (now < nextFailureLog_) {
    ++unloggedFailures_;
    return;
  }
  std::string text = "Záznam požadavků: " + std::string(what) + ": " + error.text;
  if (unloggedFailures_ > 0) {
    text += " (a " + std::to_string(unloggedFailures_) + " dalších chyb od minulého hlášení)";
  }
  logError(unit_, text);
  unloggedFailures_ = 0;
  failureLogged_ = true;
  nextFailureLog_ = now + kFailureLogEvery;
}

void RequestJournal::noteRecoveryLocked() {
  if (!failing_) return;
  failing_ = false;
  if (!failureLogged_) return;
  failureLogged_ = false;
  logInfo(unit_, "Záznam požadavků se opět daří číst i zapisovat");
}

}  // namespace torvak
