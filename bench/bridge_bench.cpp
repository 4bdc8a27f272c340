// The bridge's own work on large documents: convertToWin1250 on a 20 MB Czech invoice import
// beside glibc's iconv and a plain copy of the same bytes (the limit), then convertFromWin1250
// and parseResponse on a 20 MB response pack, with the heap's peak while an answer is read.
// Prints a report; `--json FILE` also writes the figures, `--packs DIR` the packs' bytes for
// the Python reference (response_re_bench.py). Run by bench/run_bridge_bench.sh, which adds
// that reference and the end-to-end send. `--profile convert|parse|decode` repeats one piece of
// work alone, for perf.
#include <iconv.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/codepage.h"
#include "bridge/parse_response.h"
#include "bridge_documents.h"
#include "common/deadline.h"
#include "heap_peak.h"

namespace torvak::bench {
namespace {

constexpr std::size_t kDocumentSize = 20u << 20;
constexpr int kRuns = 11;
constexpr double kMB = 1 << 20;

using Seconds = std::chrono::duration<double>;
using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bridge_bench: %s\n", what.c_str());
  std::exit(1);
}

// Keeps the work of a timed call from being optimised away.
volatile std::size_t sink = 0;

// Wall time, and the time the thread was on a core: on a shared machine the wall time also
// holds whatever else ran in between, so ratios are taken from the thread's time.
struct Timing {
  double best = 0;       // wall seconds
  double median = 0;     // wall seconds
  double bestCpu = 0;    // thread seconds
  double medianCpu = 0;  // thread seconds
};

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Timing summarise(std::vector<double> wall, std::vector<double> cpu) {
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall.front(), wall[wall.size() / 2], cpu.front(), cpu[cpu.size() / 2]};
}

// Each piece of work once per round, in turn, so that a change of load on the machine falls on
// all of them alike.
std::vector<Timing> timeInTurn(const std::vector<std::function<std::size_t()>>& works) {
  std::vector<std::vector<double>> wall(works.size()), cpu(works.size());
  for (int run = 0; run < kRuns; ++run) {
    for (std::size_t i = 0; i < works.size(); ++i) {
      double cpuStart = threadSeconds();
      auto start = Clock::now();
      sink = sink + works[i]();
      wall[i].push_back(Seconds(Clock::now() - start).count());
      cpu[i].push_back(threadSeconds() - cpuStart);
    }
  }
  std::vector<Timing> timings;
  for (std::size_t i = 0; i < works.size(); ++i) timings.push_back(summarise(wall[i], cpu[i]));
  return timings;
}

Json figures(const Timing& timing, std::size_t bytes) {
  double mb = static_cast<double>(bytes) / kMB;
  return Json{{"bestSeconds", timing.best},
              {"medianSeconds", timing.median},
              {"bestCpuSeconds", timing.bestCpu},
              {"medianCpuSeconds", timing.medianCpu},
              {"bestMBps", mb / timing.best},
              {"medianMBps", mb / timing.median},
              {"medianCpuMBps", mb / timing.medianCpu}};
}

void printLine(const char* what, const Json& f) {
  std::printf("  %-40s %7.2f ms median (%7.2f best), on a core %7.2f ms median (%6.0f MB/s)\n",
              what, f["medianSeconds"].get<double>() * 1e3, f["bestSeconds"].get<double>() * 1e3,
              f["medianCpuSeconds"].get<double>() * 1e3, f["medianCpuMBps"].get<double>());
}

// glibc's converter over the whole document at once, into a buffer of the input's size (a
// Windows-1250 text is never longer than its UTF-8).
std::size_t iconvToWin1250(iconv_t cd, std::string_view utf8) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out(utf8.size(), '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
    fail("iconv refused the document");
  }
  return out.size() - outLeft;
}

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
bool isLead(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0xC0;
}

// The share of characters beyond ASCII in a UTF-8 text.
double nonAsciiShare(std::string_view utf8) {
  auto leads = std::count_if(utf8.begin(), utf8.end(), isLead);
  auto characters = utf8.size() - static_cast<std::size_t>(
                                      std::count_if(utf8.begin(), utf8.end(), isContinuation));
  return static_cast<double>(leads) / static_cast<double>(characters);
}

Json conversion() {
  std::string document = czechInvoiceDocument(kDocumentSize);
  Result<std::string> check = convertToWin1250(document);
  if (!check) fail("the document does not convert: " + check.error().text);

  iconv_t cd = iconv_open("CP1250", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) fail("iconv_open");
  std::vector<Timing> timings = timeInTurn({
      [&] { return convertToWin1250(document).value().size(); },
      [&] { return iconvToWin1250(cd, document); },
      [&] { return std::string(document).size(); },
  });
  iconv_close(cd);
  Json ours = figures(timings[0], document.size());
  Json glibc = figures(timings[1], document.size());
  Json copy = figures(timings[2], document.size());

  std::printf(
      "convertToWin1250 on a %.1f MB Czech invoice import (%.1f%% of characters beyond "
      "ASCII), %d runs:\n",
      static_cast<double>(document.size()) / kMB, 100.0 * nonAsciiShare(document), kRuns);
  printLine("convertToWin1250", ours);
  printLine("glibc iconv UTF-8 -> CP1250", glibc);
  printLine("plain copy of the same bytes (the limit)", copy);
  double toIconv = timings[1].medianCpu / timings[0].medianCpu;
  double toCopy = timings[2].medianCpu / timings[0].medianCpu;
  std::printf("  ours / iconv %.2fx, ours / copy %.3fx (throughput, median time on a core)\n",
              toIconv, toCopy);
  return Json{{"inputBytes", document.size()},
              {"outputBytes", check.value().size()},
              {"nonAsciiCharacterShare", nonAsciiShare(document)},
              {"convertToWin1250", ours},
              {"iconv", glibc},
              {"copy", copy},
              {"ratioToIconv", toIconv},
              {"ratioToCopy", toCopy}};
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

// The most the heap held at once beyond what it held before, while `work` ran.
std::size_t heapGrowth(const std::function<std::size_t()>& work) {
  resetHeapPeak();
  sink = sink + work();
  return heapPeakGrowth();
}

// The answer's bytes as the import reads them: decoded, then parsed.
MServerResult readAnswer(std::string_view bytes) {
  return parseResponse(convertFromWin1250(bytes));
}

// With `packsFolder`, the two packs' bytes are written there for the Python reference.
Json parsing(const std::string& packsFolder) {
  std::string pack = responsePack(kDocumentSize, false);
  std::string refused = responsePack(kDocumentSize, true);
  Result<std::string> packBytes = convertToWin1250(pack);
  Result<std::string> refusedBytes = convertToWin1250(refused);
  if (!packBytes || !refusedBytes) fail("a response pack does not convert");
  MServerResult ok = readAnswer(packBytes.value());
  MServerResult failed = readAnswer(refusedBytes.value());
  if (!ok.Success || ok.DocumentNumber != "240100001" || ok.PohodaID != "96") {
    fail("the response pack does not read as a success of its first item");
  }
  if (failed.Success || !failed.Error.starts_with("Číslo dokladu")) {
    fail("the refused pack does not read as its last item's note");
  }
  if (!packsFolder.empty()) {
    writeFile(packsFolder + "/response-ok.xml", packBytes.value());
    writeFile(packsFolder + "/response-error.xml", refusedBytes.value());
  }

  std::vector<Timing> timings = timeInTurn({
      [&] { return convertFromWin1250(packBytes.value()).size(); },
      [&] { return parseResponse(pack).Message.size(); },
      [&] { return parseResponse(refused).Error.size(); },
  });
  Json decode = figures(timings[0], packBytes.value().size());
  Json parseOk = figures(timings[1], pack.size());
  Json parseError = figures(timings[2], refused.size());
  std::size_t parseHeap = heapGrowth([&] { return parseResponse(pack).Message.size(); });
  std::size_t readHeap = heapGrowth([&] { return readAnswer(packBytes.value()).Message.size(); });

  std::printf("a %.1f MB response pack (%d runs):\n", static_cast<double>(pack.size()) / kMB,
              kRuns);
  printLine("convertFromWin1250 of the answer's bytes", decode);
  printLine("parseResponse, pack ok", parseOk);
  printLine("parseResponse, only the last item in error", parseError);
  std::printf(
      "  heap at its peak beyond the answer: parseResponse %zu bytes; decoding and "
      "parsing %.2f MB (%.2fx the answer's %.2f MB)\n",
      parseHeap, static_cast<double>(readHeap) / kMB,
      static_cast<double>(readHeap) / static_cast<double>(packBytes.value().size()),
      static_cast<double>(packBytes.value().size()) / kMB);
  return Json{{"inputBytes", pack.size()},
              {"answerBytes", packBytes.value().size()},
              {"convertFromWin1250", decode},
              {"parseResponseOk", parseOk},
              {"parseResponseLastItemError", parseError},
              {"parseResponseHeapPeakBytes", parseHeap},
              {"readAnswerHeapPeakBytes", readHeap}};
}

// One piece of work over and over with nothing else around it, for a profiler:
//   perf record -g bridge_bench --profile convert
int profile(std::string_view what) {
  constexpr int kProfileRuns = 200;
  std::string document =
      what == "convert" ? czechInvoiceDocument(kDocumentSize) : responsePack(kDocumentSize, false);
  std::string answer = convertToWin1250(document).value();
  std::function<std::size_t()> work;
  if (what == "convert") {
    work = [&] { return convertToWin1250(document).value().size(); };
  } else if (what == "parse") {
    work = [&] { return parseResponse(document).Message.size(); };
  } else if (what == "decode") {
    work = [&] { return convertFromWin1250(answer).size(); };
  } else {
    std::fprintf(stderr, "bridge_bench: --profile takes convert, parse or decode\n");
    return 2;
  }
  for (int run = 0; run < kProfileRuns; ++run) sink = sink + work();
  return 0;
}

}  // namespace
}  // namespace torvak::bench

int main(int argc, char** argv) {
  using namespace torvak::bench;
  std::string jsonPath;
  std::string packsFolder;  // --packs
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      jsonPath = argv[++i];
    } else if (arg == "--packs" && i + 1 < argc) {
      packsFolder = argv[++i];
    } else if (arg == "--profile" && i + 1 < argc) {
      return profile(argv[i + 1]);
    } else {
      std::fprintf(
          stderr,
          "usage: bridge_bench [--json FILE] [--packs DIR] | --profile convert|parse|decode\n");
      return 2;
    }
  }
  Json result{{"mbBytes", static_cast<int>(kMB)},
              {"runs", kRuns},
              {"conversion", conversion()},
              {"responsePack", parsing(packsFolder)}};
  if (!jsonPath.empty()) {
    std::ofstream out(jsonPath);
    out << result.dump(2) << "\n";
    if (!out) fail("cannot write " + jsonPath);
  }
  return 0;
}
