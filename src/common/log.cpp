#include "common/log.h"

#include <atomic>

#include "common/app_info.h"
#include "common/printable.h"
#include "common/utf.h"

namespace torvak {

namespace {

std::atomic<LogSink*> installedSink{nullptr};

// A line never shows more than this of any text (escaping only lengthens it), so the rest of a
// long text is dropped here, where it costs nothing yet.
std::string_view lineful(std::string_view text) {
  return text.substr(0, kPrintableLineLimit);
}

}  // namespace

void setLogSink(LogSink* sink) {
  installedSink.store(sink);
}

void logEvent(LogLevel level, std::string_view unit, std::string_view text) {
  LogSink* sink = installedSink.load();
  if (sink == nullptr) return;
  sink->write(level, std::string(lineful(unit)), std::string(lineful(text)));
}

std::string logUnit(std::string_view apiKey, std::string_view name) {
  std::string unit = maskedKey(apiKey);
  if (!name.empty()) unit.append(" ").append(cutCharacters(name, kLogUnitNameLimit));
  return unit;
}

void logResume() {
  logInfo({}, "Počítač se probudil ze spánku");
}

void logNetworkChange(std::string_view what) {
  logInfo({}, "Změna sítě: " + std::string(what));
}

}  // namespace torvak
