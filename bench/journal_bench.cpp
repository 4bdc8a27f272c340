// The request journal's costs: the time of the two flushed records every "send" adds (start and
// result, each an append and a flush to disk), and the memory a full journal holds per entry.
// Runs in a fresh folder under the given one (default /tmp); memory from glibc's mallinfo2.
// `--json FILE` also writes the flush figures.
//   journal_bench [FOLDER] [--json FILE]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "link/request_journal.h"

namespace torvak {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr int kTimedRequests = 2000;
constexpr std::size_t kFullJournal = 10000;

[[noreturn]] void fail(const char* what, const Error& error) {
  std::fprintf(stderr, "journal_bench: %s: %s\n", what, error.text.c_str());
  std::exit(1);
}

// Ids as the service makes them (a UUID), results as the agent writes them: mostly successes,
// one in ten a failure with a Czech text of its usual length.
std::string requestId(std::size_t n) {
  char id[40];
  std::snprintf(id, sizeof id, "7f3c2a9e-51b4-4c0d-9a6e-%012zx", n);
  return id;
}

std::string resultFor(const std::string& id, std::size_t n) {
  ResultMessage result{.RequestID = id, .Success = n % 10 != 0};
  if (result.Success) {
    result.PohodaID = std::to_string(100000 + n);
    result.DocumentNumber = "FV2026" + std::to_string(n);
  } else {
    result.Error = "Číslo dokladu FV2026" + std::to_string(n) +
                   " již existuje v agendě Vydané faktury, doklad nebyl importován.";
  }
  return writeMessage(result);
}

std::unique_ptr<RequestJournal> openJournal(const std::filesystem::path& file) {
  JournalLimits limits{.maxEntries = kFullJournal};
  Result<std::unique_ptr<RequestJournal>> journal = RequestJournal::open(file.string(), {}, limits);
  if (!journal) fail("open", journal.error());
  return std::move(journal).value();
}

void carryOut(RequestJournal& journal, std::size_t n) {
  std::string id = requestId(n);
  (void)journal.claim(id);
  if (Status started = journal.recordStart(id); !started) fail("start", started.error());
  if (Status ended = journal.recordResult(id, resultFor(id, n)); !ended)
    fail("result", ended.error());
  journal.markDelivered(id);
}

void flushCost(const std::filesystem::path& folder, const std::string& jsonPath) {
  std::unique_ptr<RequestJournal> journal = openJournal(folder / "timed.jsonl");
  std::vector<double> each;
  each.reserve(kTimedRequests);
  for (int n = 0; n < kTimedRequests; ++n) {
    auto start = Clock::now();
    carryOut(*journal, static_cast<std::size_t>(n));
    each.push_back(Seconds(Clock::now() - start).count() * 1e3);
  }
  std::sort(each.begin(), each.end());
  std::printf(
      "journal, one send's records (start + result flushed, delivered appended): "
      "median %.3f ms, 99th percentile %.3f ms (%d sends)\n",
      each[each.size() / 2], each[each.size() * 99 / 100], kTimedRequests);
  if (jsonPath.empty()) return;
  std::FILE* out = std::fopen(jsonPath.c_str(), "w");
  if (out == nullptr) fail("write", Error{ErrorKind::Io, jsonPath});
  std::fprintf(out, "{\"medianMs\": %.6f, \"p99Ms\": %.6f, \"sends\": %d}\n", each[each.size() / 2],
               each[each.size() * 99 / 100], kTimedRequests);
  std::fclose(out);
}

void memoryPerEntry(const std::filesystem::path& folder) {
  std::size_t before = mallinfo2().uordblks;
  std::unique_ptr<RequestJournal> journal = openJournal(folder / "full.jsonl");
  for (std::size_t n = 0; n < kFullJournal; ++n) carryOut(*journal, n);
  std::size_t full = mallinfo2().uordblks;
  journal.reset();
  std::unique_ptr<RequestJournal> reopened = openJournal(folder / "full.jsonl");
  std::size_t afterOpen = mallinfo2().uordblks;
  std::printf(
      "journal, heap per entry when full (%zu entries): %.0f B while running, "
      "%.0f B after a restart\n",
      kFullJournal, static_cast<double>(full - before) / kFullJournal,
      static_cast<double>(afterOpen - before) / kFullJournal);
}

}  // namespace
}  // namespace torvak

int main(int argc, char** argv) {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string jsonPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      jsonPath = argv[++i];
    } else {
      base = arg;
    }
  }
  std::filesystem::path folder = base / ("journal_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  torvak::flushCost(folder, jsonPath);
  torvak::memoryPerEntry(folder);
  std::filesystem::remove_all(folder);
  return 0;
}
