#include "app/agent_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/app_info.h"
#include "common/environment.h"
#include "common/log.h"
#include "settings/config.h"
#include "settings/file_store.h"
#include "settings/local_state.h"
#include "settings/log_file.h"

namespace torvak {

namespace {

// The end of the run waits no longer for a disk that hangs.
constexpr auto kLogCloseWait = std::chrono::seconds(2);

LogFile* agentLog = nullptr;  // set by startAgentLog, which runs before any other log call

// Once for the whole run: a disk that stays full must not fill the output instead.
void tellOnStandardError(const std::string& text) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  std::string line = "Protokol agenta nelze zapisovat, " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::string> logFolder() {
  Result<std::string> state = getLocalStateDir();
  if (!state) return state.error();
  return joinPath(state.value(), "logs");
}

// "TORVAK Agent 1.5.0, proces 4242, nastavení /home/u/.config/TORVAK/agent-config.json,
// jednotek 3 (zapnutých 2)"
std::string runFacts() {
  Result<std::string> settings = getConfigPath();
  std::size_t units = 0;
  std::size_t enabled = 0;
  {
    std::lock_guard lock(configMu);
    units = globalConfig.Units.size();
    for (const UnitConfig& unit : globalConfig.Units) enabled += unit.Enabled ? 1 : 0;
  }
  return std::string(AppName) + " " + std::string(Version) + ", proces " +
         std::to_string(currentProcessId()) + ", nastavení " +
         (settings ? settings.value() : "(neznámé: " + settings.error().text + ")") +
         ", jednotek " + std::to_string(units) + " (zapnutých " + std::to_string(enabled) + ")";
}

}  // namespace

void startAgentLog() {
  Result<std::string> folder = logFolder();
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
  logInfo({}, "Agent spuštěn: " + runFacts());
}

void stopAgentLog() {
  logInfo({}, "Agent končí: " + runFacts());
  if (agentLog != nullptr) agentLog->close(Clock::now() + kLogCloseWait);
}

}  // namespace torvak
