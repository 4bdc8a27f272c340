#include "app/agent_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/app_info.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/printable.h"
#include "settings/config.h"
#include "settings/local_state.h"
#include "settings/log_file.h"

namespace torvak {

namespace {

// The end of the run waits no longer for a disk that hangs.
constexpr auto kLogCloseWait = std::chrono::seconds(2);

LogFile* agentLog = nullptr;  // once startAgentLog has opened it; the run's thread's alone

void writeStandardErrorLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Once for the whole run: a disk that stays full must not fill the output instead.
void tellOnStandardError(const std::string& text) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  writeStandardErrorLine("Protokol agenta nelze zapisovat, " + text);
}

// "TORVAK Agent 1.5.0, proces 4242, nastavení /home/u/.config/TORVAK/agent-config.json, "
std::string runFacts() {
  Result<std::string> settings = getConfigPath();
  return std::string(AppName) + " " + std::string(Version) + ", proces " +
         std::to_string(currentProcessId()) + ", nastavení " +
         (settings ? settings.value() : "(neznámé: " + settings.error().text + ")") + ", ";
}

void openAgentLog() {
  Result<std::string> folder = getLogDir();
  Result<std::unique_ptr<LogFile>> opened =
      folder ? LogFile::open(folder.value(),
                             [](const Error& error) {
                               tellOnStandardError("některé řádky chybí: " + error.text);
                             })
             : folder.error();
  if (!opened) {
    tellOnStandardError("agent běží bez protokolu: " + opened.error().text);
  } else {
    agentLog = opened.value().release();  // lives as long as the process: any thread may log
    setLogSink(agentLog);
  }
}

}  // namespace

void startAgentLog() {
  openAgentLog();
  std::size_t units = 0;
  std::size_t enabled = 0;
  std::string refusal;
  {
    MutexLock lock(configMu);
    units = globalConfig.Units.size();
    for (const UnitConfig& unit : globalConfig.Units) enabled += unit.Enabled ? 1 : 0;
    refusal = globalConfig.SaveRefusal;
  }
  logInfo({}, "Agent spuštěn: " + runFacts() + "jednotek " + std::to_string(units) +
                  " (zapnutých " + std::to_string(enabled) + ")");
  // Its units are in a file the agent could not read: "0 units" alone would mislead.
  if (!refusal.empty()) logWarn({}, "Agent běží bez jednotek: " + refusal);
}

void logAgentEnd(int connected, int units) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  logInfo({}, "Agent končí: " + runFacts() + "jednotek " + std::to_string(units) +
                  " (připojených " + std::to_string(connected) + ")");
}

void stopAgentLog() {
  if (agentLog != nullptr) agentLog->close(Clock::now() + kLogCloseWait);
}

void logOutsideRun(LogLevel level, std::string_view text) {
  if (agentLog == nullptr) openAgentLog();
  logEvent(level, {}, text);
  stopAgentLog();
}

void logFatalError(std::string_view what) {
  std::string text = "Agent končí pro nečekanou chybu: " + std::string(what);
  logError({}, text);
  writeStandardErrorLine(printableLine(text));
  stopAgentLog();
}

}  // namespace torvak
