// The agent's log: what happened to each unit's connection and to each request, for the office
// and for support. The link, the bridge and the settings call the free functions below; the
// agent run installs the sink (the log file) at its start. Without a sink they do nothing.
//
// Thread-safe. A call never waits for a disk: the sink takes the record and returns.
// Nothing secret goes in: a key only through logUnit, no password, no document content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvak {

enum class LogLevel { Info, Warn, Error };

// Where the records go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // One event of `unit` (as logUnit gives it; empty for the agent as a whole). Called from
  // any thread; returns at once, whatever the disk does, and never fails the caller.
  virtual void write(LogLevel level, std::string unit, std::string text) = 0;
};

// Installs the sink (null: none). The sink must outlive every call that can still reach it:
// the agent's lives as long as the process.
void setLogSink(LogSink* sink);

// Texts longer than a log line can hold are cut before they reach the sink, so that a huge
// answer from a peer costs no more than one line.
void logEvent(LogLevel level, std::string_view unit, std::string_view text);
inline void logInfo(std::string_view unit, std::string_view text) {
  logEvent(LogLevel::Info, unit, text);
}
inline void logWarn(std::string_view unit, std::string_view text) {
  logEvent(LogLevel::Warn, unit, text);
}
inline void logError(std::string_view unit, std::string_view text) {
  logEvent(LogLevel::Error, unit, text);
}

// The most of a unit's name a line shows, in characters: the service names a unit as it likes,
// and a name of kilobytes must not push the event itself out of every line of its unit.
inline constexpr std::size_t kLogUnitNameLimit = 64;

// A unit as every line names it: its key masked as maskedKey shows it, then its name when the
// service has told it, e.g. "tv_…0001 Účetní kancelář Alfa"; a longer name is cut after
// kLogUnitNameLimit characters (never inside one) and ends with "…".
std::string logUnit(std::string_view apiKey, std::string_view name);

// Events of the machine that concern every unit, for the code that notices them.
void logResume();
void logNetworkChange(std::string_view what);

}  // namespace torvak
