// The bridge's own work on large documents: convertToWin1250 on a 20 MB Czech invoice import
// beside glibc's iconv and a plain copy of the same bytes (the limit), then convertFromWin1250
// and parseResponse on a 20 MB response pack. Prints a report; `--json FILE` also writes the
// figures. Run by bench/run_bridge_bench.sh, which adds the end-to-end send.
#include <iconv.h>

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

namespace torvak::bench {
namespace {

constexpr std::size_t kDocumentSize = 20u << 20;
constexpr int kRuns = 7;
constexpr double kMB = 1 << 20;

using Seconds = std::chrono::duration<double>;
using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bridge_bench: %s\n", what.c_str());
  std::exit(1);
}

// Keeps the work of a timed call from being optimised away.
volatile std::size_t sink = 0;

struct Timing {
  double best;    // seconds
  double median;  // seconds
};

Timing timeRuns(const std::function<std::size_t()>& work) {
  std::vector<double> runs;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    sink = sink + work();
    runs.push_back(Seconds(Clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return {runs.front(), runs[runs.size() / 2]};
}

Json figures(const Timing& timing, std::size_t bytes) {
  double mb = static_cast<double>(bytes) / kMB;
  return Json{{"bestSeconds", timing.best},
              {"medianSeconds", timing.median},
              {"bestMBps", mb / timing.best},
              {"medianMBps", mb / timing.median}};
}

void printLine(const char* what, const Json& f) {
  std::printf("  %-44s %8.2f ms median, %8.2f ms best  %7.0f MB/s median (%5.0f best)\n", what,
              f["medianSeconds"].get<double>() * 1e3, f["bestSeconds"].get<double>() * 1e3,
              f["medianMBps"].get<double>(), f["bestMBps"].get<double>());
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
  Json ours =
      figures(timeRuns([&] { return convertToWin1250(document).value().size(); }), document.size());
  Json glibc = figures(timeRuns([&] { return iconvToWin1250(cd, document); }), document.size());
  Json copy = figures(timeRuns([&] { return std::string(document).size(); }), document.size());
  iconv_close(cd);

  std::printf(
      "convertToWin1250 on a %.1f MB Czech invoice import (%.1f%% of characters beyond "
      "ASCII), %d runs:\n",
      static_cast<double>(document.size()) / kMB, 100.0 * nonAsciiShare(document), kRuns);
  printLine("convertToWin1250", ours);
  printLine("glibc iconv UTF-8 -> CP1250", glibc);
  printLine("plain copy of the same bytes (the limit)", copy);
  double toIconv = ours["medianMBps"].get<double>() / glibc["medianMBps"].get<double>();
  double toCopy = ours["medianMBps"].get<double>() / copy["medianMBps"].get<double>();
  std::printf("  ours / iconv %.2fx, ours / copy %.3fx (median throughput)\n", toIconv, toCopy);
  return Json{{"inputBytes", document.size()},
              {"outputBytes", check.value().size()},
              {"nonAsciiCharacterShare", nonAsciiShare(document)},
              {"convertToWin1250", ours},
              {"iconv", glibc},
              {"copy", copy},
              {"ratioToIconv", toIconv},
              {"ratioToCopy", toCopy}};
}

Json parsing() {
  std::string pack = responsePack(kDocumentSize, false);
  std::string refused = responsePack(kDocumentSize, true);
  Result<std::string> packBytes = convertToWin1250(pack);
  if (!packBytes) fail("the response pack does not convert: " + packBytes.error().text);
  MServerResult ok = parseResponse(pack);
  MServerResult failed = parseResponse(refused);
  if (!ok.Success || ok.DocumentNumber != "240100001" || ok.PohodaID != "96") {
    fail("the response pack does not read as a success of its first item");
  }
  if (failed.Success || !failed.Error.starts_with("Číslo dokladu")) {
    fail("the refused pack does not read as its last item's note");
  }

  Json decode = figures(timeRuns([&] { return convertFromWin1250(packBytes.value()).size(); }),
                        packBytes.value().size());
  Json parseOk = figures(timeRuns([&] { return parseResponse(pack).Message.size(); }), pack.size());
  Json parseError =
      figures(timeRuns([&] { return parseResponse(refused).Error.size(); }), refused.size());

  std::printf("a %.1f MB response pack (%d runs):\n", static_cast<double>(pack.size()) / kMB,
              kRuns);
  printLine("convertFromWin1250 of the answer's bytes", decode);
  printLine("parseResponse, pack ok", parseOk);
  printLine("parseResponse, only the last item in error", parseError);
  return Json{{"inputBytes", pack.size()},
              {"convertFromWin1250", decode},
              {"parseResponseOk", parseOk},
              {"parseResponseLastItemError", parseError}};
}

}  // namespace
}  // namespace torvak::bench

int main(int argc, char** argv) {
  using namespace torvak::bench;
  std::string jsonPath;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      jsonPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bridge_bench [--json FILE]\n");
      return 2;
    }
  }
  Json result{{"mbBytes", static_cast<int>(kMB)},
              {"runs", kRuns},
              {"conversion", conversion()},
              {"responsePack", parsing()}};
  if (!jsonPath.empty()) {
    std::ofstream out(jsonPath);
    out << result.dump(2) << "\n";
    if (!out) fail("cannot write " + jsonPath);
  }
  return 0;
}
