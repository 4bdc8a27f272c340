#include "link/request_journal.h"

#include <algorithm>
#include <chrono>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/utf.h"
#include "link/protocol.h"
#include "settings/file_store.h"
#include "settings/set_aside.h"

namespace torvak {

namespace {

constexpr std::string_view kStart = "start";
constexpr std::string_view kResult = "result";
constexpr std::string_view kDelivered = "delivered";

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

std::string startLine(const std::string& id, int64_t at) {
  return LineWriter().number("at", at).text("event", kStart).text("id", id).done();
}

std::string resultLine(const std::string& id, int64_t at, const std::string& result) {
  return LineWriter()
      .number("at", at)
      .text("event", kResult)
      .text("id", id)
      .text("result", result)
      .done();
}

std::string deliveredLine(const std::string& id) {
  return LineWriter().text("event", kDelivered).text("id", id).done();
}

struct Replayed {
  std::vector<std::pair<std::string, RequestJournal::Entry>> entries;  // first-seen order
  bool damaged = false;
};

std::optional<std::string> textMember(const json::Value& line, std::string_view name) {
  const json::Value* value = json::lastMember(line, name);
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return std::string(json::textOf(*value));
}

// A whole number; one beyond int64 but within uint64 wraps, as it always has.
int64_t timeMember(const json::Value& line) {
  const json::Value* value = json::lastMember(line, "at");
  if (value == nullptr) return 0;
  if (value->IsInt64()) return value->GetInt64();
  if (value->IsUint64()) return static_cast<int64_t>(value->GetUint64());
  return 0;
}

// Applies one line; false when it is not one of ours. Replaying is idempotent and order-proof
// for one id: a start never reopens a finished request. A line that is not UTF-8 is damaged:
// the journal writes none.
bool applyLine(std::string_view text, std::unordered_map<std::string, std::size_t>& index,
               Replayed& out) {
  json::Document line;
  if (!isValidUtf8(text) || !json::readDocument(text, line, "journal") || !line.IsObject()) {
    return false;
  }
  std::optional<std::string> id = textMember(line, "id");
  std::optional<std::string> event = textMember(line, "event");
  if (!id || !event) return false;
  int64_t at = timeMember(line);
  auto found = index.find(*id);
  RequestJournal::Entry* entry =
      found == index.end() ? nullptr : &out.entries[found->second].second;
  if (*event == kStart) {
    if (entry == nullptr) {
      index.emplace(*id, out.entries.size());
      out.entries.push_back({*id, RequestJournal::Entry{.startedAt = at}});
    }
    return true;
  }
  if (*event == kResult) {
    std::optional<std::string> result = textMember(line, "result");
    if (!result) return false;
    if (entry == nullptr) {
      index.emplace(*id, out.entries.size());
      out.entries.push_back({*id, RequestJournal::Entry{.startedAt = at}});
      entry = &out.entries.back().second;
    }
    entry->finished = true;
    entry->finishedAt = at;
    entry->result = std::move(*result);
    return true;
  }
  if (*event == kDelivered) {
    if (entry != nullptr) entry->delivered = true;
    return true;
  }
  return false;
}

// A last line without its line end is an append the process did not finish: not damage.
Replayed replay(std::string_view content) {
  Replayed out;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t end; (end = content.find('\n')) != std::string_view::npos;) {
    std::string_view text = content.substr(0, end);
    content.remove_prefix(end + 1);
    if (text.empty()) continue;
    if (!applyLine(text, index, out)) out.damaged = true;
  }
  return out;
}

std::string unknownOutcome(const std::string& id) {
  ResultMessage failure{
      .RequestID = id, .Success = false, .Error = std::string(kUnknownOutcomeText)};
  return writeMessage(failure);
}

}  // namespace

int64_t systemWallMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

RequestJournal::RequestJournal(std::string path, JournalLimits limits, WallClock clock)
    : path_(std::move(path)), limits_(limits), clock_(std::move(clock)) {}

Result<std::unique_ptr<RequestJournal>> RequestJournal::open(std::string path,
                                                             Clock::duration patience,
                                                             JournalLimits limits,
                                                             WallClock clock) {
  std::string content;
  if (Result<std::string> read = readWholeFilePatiently(path, patience); read) {
    content = std::move(read).value();
  } else if (read.error().kind != ErrorKind::NotFound) {
    return read.error();
  }
  Replayed replayed = replay(content);
  if (replayed.damaged) (void)setAsideDamaged(path);  // kept for support; what we read goes on

  std::unique_ptr<RequestJournal> journal(new RequestJournal(path, limits, std::move(clock)));
  int64_t now = journal->clock_();
  std::vector<std::string> interrupted;
  {
    std::lock_guard lock(journal->mu_);
    for (auto& [id, entry] : replayed.entries) {
      if (!entry.finished) {  // the agent ended during this import
        entry.finished = true;
        entry.finishedAt = now;
        entry.result = unknownOutcome(id);
        interrupted.push_back(id);
      }
      journal->insertLocked(id, std::move(entry));
    }
    journal->dropExpiredLocked();
    journal->evictLocked();
  }
  if (journal->rewrite()) return journal;
  // A file that another program holds open may refuse to be replaced and still take appends.
  for (const std::string& id : interrupted) {
    Status appended = journal->appendLine(resultLine(id, now, unknownOutcome(id)), true);
    if (!appended) return appended.error();
  }
  std::lock_guard fileLock(journal->fileMu_);
  if (Status opened = journal->openForAppendsLocked(); !opened) return opened.error();
  return journal;
}

void RequestJournal::insertLocked(const std::string& requestId, Entry entry) {
  entry.order = nextOrder_++;
  claimOrder_.emplace_back(entry.order, requestId);
  entries_[requestId] = std::move(entry);
}

// The oldest finished entries go first; requests in progress are never forgotten, so the
// journal may exceed its limit by those for a while.
void RequestJournal::evictLocked() {
  std::deque<std::pair<uint64_t, std::string>> inProgress;
  while (entries_.size() > limits_.maxEntries && !claimOrder_.empty()) {
    auto [order, id] = std::move(claimOrder_.front());
    claimOrder_.pop_front();
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.order != order) continue;  // stale
    if (!found->second.finished) {
      inProgress.emplace_back(order, std::move(id));
      continue;
    }
    entries_.erase(found);
  }
  claimOrder_.insert(claimOrder_.begin(), inProgress.begin(), inProgress.end());
}

void RequestJournal::dropExpiredLocked() {
  int64_t oldest = clock_() - limits_.keepMilliseconds;
  std::erase_if(entries_, [oldest](const auto& item) {
    const Entry& entry = item.second;
    return entry.finished && std::max(entry.startedAt, entry.finishedAt) < oldest;
  });
}

RequestJournal::Claim RequestJournal::claim(const std::string& requestId, Error* /*why*/) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(requestId);
  if (found != entries_.end()) return found->second.finished ? Claim::Finished : Claim::InProgress;
  insertLocked(requestId, Entry{.startedAt = clock_()});
  evictLocked();
  return Claim::New;
}

Status RequestJournal::recordStart(const std::string& requestId) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    auto found = entries_.find(requestId);
    if (found == entries_.end()) return {};  // evicted: nothing to record
    line = startLine(requestId, found->second.startedAt);
  }
  return appendLine(std::move(line), true);
}

Status RequestJournal::recordResult(const std::string& requestId, std::string resultBytes) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    int64_t now = clock_();
    auto found = entries_.find(requestId);
    if (found == entries_.end()) {
      insertLocked(requestId, Entry{.startedAt = now});
      found = entries_.find(requestId);
    }
    Entry& entry = found->second;
    entry.finished = true;
    entry.finishedAt = now;
    entry.delivered = false;
    entry.result = std::move(resultBytes);
    line = resultLine(requestId, now, entry.result);
  }
  return appendLine(std::move(line), true);
}

std::optional<std::string> RequestJournal::storedResult(const std::string& requestId) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(requestId);
  if (found == entries_.end() || !found->second.finished) return std::nullopt;
  return found->second.result;
}

void RequestJournal::forget(const std::string& requestId) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(requestId);
  if (found != entries_.end() && !found->second.finished) entries_.erase(found);
}

void RequestJournal::markDelivered(const std::string& requestId, bool delivered) {
  {
    std::lock_guard lock(mu_);
    auto found = entries_.find(requestId);
    if (found == entries_.end() || found->second.delivered == delivered) return;
    found->second.delivered = delivered;
  }
  if (delivered) (void)appendLine(deliveredLine(requestId), false);
}

std::vector<RequestJournal::HeldResult> RequestJournal::heldResults(Clock::duration hold) {
  int64_t holdMs = std::chrono::duration_cast<std::chrono::milliseconds>(hold).count();
  std::vector<std::pair<std::pair<int64_t, uint64_t>, HeldResult>> found;
  {
    std::lock_guard lock(mu_);
    int64_t oldest = clock_() - holdMs;
    for (const auto& [id, entry] : entries_) {
      if (entry.finished && !entry.delivered && entry.finishedAt >= oldest) {
        found.push_back({{entry.finishedAt, entry.order}, {id, entry.result}});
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
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string RequestJournal::snapshotLocked() {
  std::vector<std::pair<uint64_t, const std::pair<const std::string, Entry>*>> ordered;
  ordered.reserve(entries_.size());
  for (const auto& item : entries_) ordered.emplace_back(item.second.order, &item);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string content;
  for (const auto& [order, item] : ordered) {
    const auto& [id, entry] = *item;
    content += startLine(id, entry.startedAt);
    if (entry.finished) content += resultLine(id, entry.finishedAt, entry.result);
    if (entry.delivered) content += deliveredLine(id);
  }
  return content;
}

// The whole journal from memory, replacing the file at once; appends go on after it.
Status RequestJournal::rewrite() {
  std::lock_guard fileLock(fileMu_);
  std::string content;
  {
    std::lock_guard lock(mu_);
    dropExpiredLocked();
    content = snapshotLocked();
  }
  file_.reset();  // Windows replaces a file more readily when we do not hold it open
  if (Status written = writeFileAtomically(path_, content); !written) return written;
  if (Status opened = openForAppendsLocked(); !opened) return opened;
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

// Appended lines outgrow the entries they describe; at about twice the lines of the last
// rewrite the file is written anew, so that it stays bounded by the entries it holds.
Status RequestJournal::appendLine(std::string line, bool durable) {
  bool compact = false;
  Status appended;
  {
    std::lock_guard fileLock(fileMu_);
    if (Status opened = openForAppendsLocked(); !opened) return opened;
    appended = file_->append(line, durable);
    compact = ++lines_ > 2 * linesAtRewrite_ + limits_.rewriteSlack;
  }
  if (compact) (void)rewrite();
  return appended;
}

}  // namespace torvak
