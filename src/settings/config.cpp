#include "settings/config.h"
#include "common/detached_thread.h"
#include "common/environment.h"
#include "common/log.h"
#include "settings/agent_files.h"
#include "settings/config_json.h"
#include "settings/file_store.h"
#include "settings/key_protection.h"
#include "settings/set_aside.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <utility>

namespace torvak {

const std::string_view DefaultServerURL = "wss://" TORVAK_SERVICE_HOST "/api/agent/ws";

Config globalConfig;
Mutex configMu;

namespace {

// Numbered changes of changeAndSaveConfig: the latest made, the latest that a save has taken,
// and that save's outcome.
uint64_t changesMade GUARDED_BY(configMu) = 0;
uint64_t changesSaved GUARDED_BY(configMu) = 0;
Status lastSave GUARDED_BY(configMu);
// Held by the one thread that saves for all: the others wait here, not for configMu, so that
// the changes go on being made meanwhile.
Mutex saverMu ACQUIRED_BEFORE(configMu);

std::atomic<bool> closedForExit{false};

// The retries of a failed save of globalConfig. retryMu is a leaf: every save of globalConfig
// takes it under configMu to tell its outcome; the retries' thread waits on it, holding nothing
// else, so neither the tray nor the link ever waits for a retry's wait.
// Never destroyed: the thread may still wait on them while the process's statics go.
struct Retries {
  Mutex mu ACQUIRED_AFTER(configMu);
  std::condition_variable_any wake;
  SaveRetrySchedule schedule GUARDED_BY(mu);
  std::function<void(const std::string&)> tell GUARDED_BY(mu){};
  bool started GUARDED_BY(mu) = false;
};
Retries& retries = *new Retries;
Mutex& retryMu = retries.mu;
std::condition_variable_any& retryWake = retries.wake;
SaveRetrySchedule& retrySchedule GUARDED_BY(retryMu) = retries.schedule;
std::function<void(const std::string&)>& tellUnsaved GUARDED_BY(retryMu) = retries.tell;
bool& retriesStarted GUARDED_BY(retryMu) = retries.started;

std::string unsavedText() REQUIRES(retryMu) {
  return retrySchedule.unsaved() ? retrySchedule.unsaved()->text : std::string();
}

// After a save of globalConfig. The log gets the first failure and each change of its reason,
// not every attempt (one a minute for as long as a file stays held), and the success that ends
// them.
void noteGlobalSave(const Status& saved) REQUIRES(configMu) {
  std::function<void(const std::string&)> tell;
  std::string after;
  {
    MutexLock lock(retryMu);
    std::string before = unsavedText();
    if (saved) {
      retrySchedule.saved();
    } else {
      retrySchedule.failed(Clock::now(), saved.error());
    }
    after = unsavedText();
    if (after == before) return;
    if (!after.empty()) {
      logError({}, "Nastavení se nepodařilo uložit: " + after);
    } else {
      logInfo({}, "Změny nastavení jsou uloženy");
    }
    retryWake.notify_all();
    tell = tellUnsaved;
  }
  if (tell) tell(after);
}

// The retries' thread: sleeps until an attempt falls due, then makes it with retryMu released.
void retryLoop() {
  MutexLock lock(retryMu);
  while (!closedForExit.load()) {
    std::optional<TimePoint> due = retrySchedule.due();
    if (!due) {
      retryWake.wait(lock);
    } else if (Clock::now() < *due) {
      retryWake.wait_until(lock, *due);
    } else if (retrySchedule.takeDue(Clock::now())) {
      lock.unlock();
      (void)retryConfigSave();
      lock.lock();
    }
  }
}

}  // namespace

// Each save writes the whole file and waits for the disk, so a thousand units authenticating
// at once must not take a thousand saves in turn: one thread at a time saves, for all whose
// changes are in by then.
Status changeAndSaveConfig(const std::function<bool(Config&)>& change) {
  uint64_t mine = 0;
  {
    MutexLock lock(configMu);
    if (!change(globalConfig)) return {};
    mine = ++changesMade;
  }
  MutexLock saving(saverMu);
  MutexLock lock(configMu);
  if (changesSaved >= mine) return lastSave;
  changesSaved = changesMade;
  lastSave = SaveConfig(globalConfig);
  return lastSave;
}

Status retryConfigSave() {
  MutexLock saving(saverMu);
  MutexLock lock(configMu);
  {
    MutexLock retry(retryMu);
    if (!retrySchedule.unsaved()) return {};  // saved meanwhile with some other change
  }
  changesSaved = changesMade;
  lastSave = SaveConfig(globalConfig);
  return lastSave;
}

void startConfigSaveRetries(SaveRetryTimings timings,
                            std::function<void(const std::string& failure)> onUnsavedChange) {
  MutexLock lock(configMu);  // the first word reaches the listener before any later one
  std::string now;
  std::function<void(const std::string&)> tell;
  {
    MutexLock retry(retryMu);
    retrySchedule.setTimings(timings);
    tellUnsaved = std::move(onUnsavedChange);
    if (!retriesStarted) retriesStarted = startDetachedThread(retryLoop);
    retryWake.notify_all();
    now = unsavedText();
    tell = tellUnsaved;
  }
  if (!now.empty() && tell) tell(now);
}

std::string unsavedConfigFailure() {
  MutexLock lock(retryMu);
  return unsavedText();
}

bool Config::AddUnit(std::string_view apiKey) {
  bool present = std::any_of(Units.begin(), Units.end(),
                             [&](const UnitConfig& unit) { return unit.APIKey == apiKey; });
  if (present) return false;
  UnitConfig unit;
  unit.APIKey = std::string(apiKey);
  unit.Enabled = true;
  Units.push_back(std::move(unit));
  return true;
}

namespace {

constexpr std::string_view kFolderName = "TORVAK";
constexpr std::string_view kFileName = "agent-config.json";

Config defaultConfig() {
  Config config;
  config.ServerURL = std::string(DefaultServerURL);
  config.ShowNotify = true;
  return config;
}

// A hand-editing slip must never cost the user their keys: the undecodable file is kept under
// another name before anything can save over it.
LoadedConfig damaged(const std::string& path, Error error) {
  (void)setAsideDamaged(path);
  return {LoadFailure::Damaged, {}, std::move(error), path};
}

void unprotectKeys(Config& config) {
  for (UnitConfig& unit : config.Units) {
    Result<std::string> plain = unprotectAPIKey(unit.APIKey);
    if (plain) {
      unit.StoredKey = std::move(unit.APIKey);
      unit.APIKey = std::move(plain).value();
      unit.StoredKeyPlain = unit.APIKey;
    } else {
      unit.LockedAPIKey = std::move(unit.APIKey);
      unit.APIKey.clear();
    }
  }
}

Result<Config> withStoredKeys(const Config& config) {
  Config stored = config;
  for (UnitConfig& unit : stored.Units) {
    if (!unit.HasUsableKey()) {
      unit.APIKey = unit.LockedAPIKey;
      continue;
    }
    // A key stored plain (by hand, or before protection) is protected at its first save.
    bool storedProtected = unit.StoredKey != unit.StoredKeyPlain;
    if (storedProtected && unit.APIKey == unit.StoredKeyPlain) {
      unit.APIKey = unit.StoredKey;
      continue;
    }
    Result<std::string> protectedKey = protectAPIKey(unit.APIKey);
    if (!protectedKey) return protectedKey.error();
    unit.APIKey = std::move(protectedKey).value();
  }
  return stored;
}

}  // namespace

bool keyAwaitsProtection(const UnitConfig& unit) {
  return unit.HasUsableKey() && keyProtectionAvailable() && !unit.StoredKey.empty() &&
         !unit.StoredKey.starts_with(kProtectedKeyMarker);
}

Result<std::string> configDirPath() {
  if (filePlace() == FilePlace::Machine) return machineFolderPath();
  std::string base;
  if (auto appData = getEnvironmentVariable("APPDATA"); appData && !appData->empty()) {
    base = *appData;
  } else if (auto home = getEnvironmentVariable("HOME"); home && !home->empty()) {
    base = joinPath(*home, ".config");
  } else {
    return Error{ErrorKind::NotFound, "cannot determine config directory"};
  }
  return joinPath(base, kFolderName);
}

Result<std::string> getConfigDir() {
  if (filePlace() == FilePlace::Machine) return getMachineFolder();
  Result<std::string> folder = configDirPath();
  if (!folder) return folder.error();
  if (Status status = makeDirectories(folder.value()); !status) return status.error();
  return folder;
}

Result<std::string> configFilePath() {
  Result<std::string> folder = configDirPath();
  if (!folder) return folder.error();
  return joinPath(folder.value(), kFileName);
}

Result<std::string> getConfigPath() {
  if (Result<std::string> folder = getConfigDir(); !folder) return folder.error();
  return configFilePath();
}

LoadedConfig LoadConfig(Clock::duration patience) {
  Result<std::string> path = getConfigPath();
  if (!path) return {LoadFailure::NoFolder, {}, path.error(), {}};
  Result<std::string> content = readWholeFilePatiently(path.value(), patience);
  if (!content) {
    if (content.error().kind == ErrorKind::NotFound)
      return {LoadFailure::None, defaultConfig(), {}, path.value()};
    // Held by another program or otherwise out of reach: the units are still in it, so it is
    // neither moved nor taken for damaged.
    return {LoadFailure::Unreadable, {}, content.error(), path.value()};
  }
  Result<Config> config = decodeConfig(content.value());
  if (!config) return damaged(path.value(), config.error());
  unprotectKeys(config.value());
  if (config.value().ServerURL.empty()) config.value().ServerURL = std::string(DefaultServerURL);
  return {LoadFailure::None, std::move(config).value(), {}, path.value()};
}

namespace {
Status saveConfigFile(Config& config);
}  // namespace

// Keeps configMu to the end of the process, a lock never released that the analysis would report.
void closeSettingsForExit() NO_THREAD_SAFETY_ANALYSIS {
  // Set first, so that the saves queued for the lock give up at once instead of running ahead
  // of us one by one (the lock is not fair).
  closedForExit.store(true);
  bool unsaved;
  {
    MutexLock lock(retryMu);
    retryWake.notify_all();
    unsaved = retrySchedule.unsaved().has_value();
  }
  configMu.lock();
  // A last attempt for a change still waiting: the file may be free by now. The log has ended.
  if (unsaved) (void)saveConfigFile(globalConfig);
}

namespace {

Status saveConfigFile(Config& config) {
  if (!config.SaveRefusal.empty()) return Error{ErrorKind::Other, config.SaveRefusal};
  Result<std::string> path = getConfigPath();
  if (!path) return path.error();
  if (config.ServerURL.empty()) config.ServerURL = std::string(DefaultServerURL);
  Result<Config> stored = withStoredKeys(config);
  if (!stored) return stored.error();
  Status written = writeFileAtomically(path.value(), encodeConfig(stored.value()));
  if (!written) return written;
  for (std::size_t i = 0; i < config.Units.size(); ++i) {
    UnitConfig& unit = config.Units[i];
    if (!unit.HasUsableKey()) continue;
    unit.StoredKey = stored.value().Units[i].APIKey;
    unit.StoredKeyPlain = unit.APIKey;
  }
  return {};
}

}  // namespace

// Most callers go on quietly after a failed save (the change holds until the agent ends), so
// the log is where such a failure stays known. A save refused at the end of the run is none.
// The caller holds configMu for globalConfig only (noteGlobalSave's): the analysis cannot see it.
Status SaveConfig(Config& config) NO_THREAD_SAFETY_ANALYSIS {
  if (closedForExit.load()) return Error{ErrorKind::Closed, "the agent is ending"};
  Status saved = saveConfigFile(config);
  // The process's own record is saved again until it is saved, unless it is a stand-in that
  // must never be written; another record is its caller's business.
  if (&config == &globalConfig && config.SaveRefusal.empty()) {
    noteGlobalSave(saved);
  } else if (!saved) {
    logError({}, "Nastavení se nepodařilo uložit: " + saved.error().text);
  }
  return saved;
}

}  // namespace torvak
