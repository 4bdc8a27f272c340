// The settings record, its one process-wide instance and its lock, and the settings file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/mutex.h"
#include "common/result.h"
#include "settings/config_retry.h"

namespace torvak {

// wss address of the service; its host is a build setting.
extern const std::string_view DefaultServerURL;

struct UnitConfig {
  std::string APIKey;  // always plain in memory
  std::string Name;    // as the service reported it at authentication
  int64_t UnitID = 0;  // as the service reported it at authentication
  bool Enabled = false;
  // The key as stored, when it could not be unprotected for this user (a file copied from
  // another Windows account). It is written back unchanged at every save and never connected.
  std::string LockedAPIKey;
  // The protected form of the key as last read from or written to the file, and the plain key
  // it holds. Saves write it back as it is while APIKey is unchanged: protecting anew gives
  // other bytes every time, and a save that changes nothing (every authentication saves) must
  // leave the file's content as it was.
  std::string StoredKey{};
  std::string StoredKeyPlain{};

  bool HasUsableKey() const { return LockedAPIKey.empty(); }
};

// True when the file holds the unit's usable key in the clear although this system protects
// keys (a key typed into the file by hand): the next save protects it.
bool keyAwaitsProtection(const UnitConfig& unit);

struct Config {
  std::string ServerURL;
  std::vector<UnitConfig> Units;
  bool AutoStart = false;
  bool ShowNotify = false;
  // Not in the file. When set, SaveConfig refuses to write this record and fails with this
  // text: the record stands in for a settings file that could not be read, whose units must
  // survive the run.
  std::string SaveRefusal;

  // Disabled units count.
  bool HasUnits() const { return !Units.empty(); }
  // Appends an enabled unit unless one has exactly this key; neither trims nor checks the key.
  bool AddUnit(std::string_view apiKey);
};

// Set once by the entry, never replaced. Every change, and the save that follows it, happens
// under configMu; no message box, network or registry call is made while it is held.
extern Mutex configMu;
extern Config globalConfig GUARDED_BY(configMu);

// The settings folder (APPDATA, else HOME/.config, joined with TORVAK; the machine folder for
// the service, settings/agent_files.h) and the settings file in it, the folder created when
// missing.
Result<std::string> getConfigDir();
Result<std::string> getConfigPath();
// The same paths, the folder left as it is (for a look that changes nothing).
Result<std::string> configDirPath();
Result<std::string> configFilePath();

// How long a settings file that exists but cannot be read is read again at start.
inline constexpr Clock::duration kSettingsReadPatience = std::chrono::seconds(30);

// Why a load gave no record.
enum class LoadFailure {
  None,
  NoFolder,    // no settings folder can be determined or made: there is no file to lose
  Damaged,     // the content cannot be decoded; the file has been moved aside
  Unreadable,  // the file exists but could not be read within the patience; left as it is
};

struct LoadedConfig {
  LoadFailure failure = LoadFailure::None;
  Config config;     // the record, when the load succeeded
  Error error;       // why not, when it failed
  std::string path;  // the settings file, once the folder is known
  bool ok() const { return failure == LoadFailure::None; }
};

// A missing file gives the default record. A file that cannot be read is read again for up to
// `patience` (see readWholeFilePatiently) and then reported as Unreadable, untouched. A file
// whose content cannot be decoded is moved aside to "agent-config.json.bad-<UTC time>", so that
// no later save destroys it.
LoadedConfig LoadConfig(Clock::duration patience);
// Replaces the file atomically (mode 0600), every usable key in its protected form.
// Sets an empty ServerURL to DefaultServerURL. The caller holds configMu for globalConfig.
// Fails without writing for a record with a SaveRefusal.
// A failed save of globalConfig (without a SaveRefusal) is tried again once the retries run
// (startConfigSaveRetries), until a save of it succeeds; each attempt saves globalConfig as it
// is then, so a change made while one waits goes out with it.
Status SaveConfig(Config& config);

// Starts the retries of failed saves of globalConfig on a thread of their own, with these
// waits: the first `timings.first` after the failure, doubling up to `timings.longest`. The
// thread waits holding no lock but its own, and ends at closeSettingsForExit.
// `onUnsavedChange` is told each time the reason why a change is not saved changes, the
// failed save's error text, or empty once everything is saved; at once when a failure is
// already known. It is called with configMu held: it must take no lock that is ever held while
// configMu is taken. Once per process, with no lock held.
void startConfigSaveRetries(SaveRetryTimings timings,
                            std::function<void(const std::string& failure)> onUnsavedChange)
    EXCLUDES(configMu);
// Why a change of globalConfig is not saved yet: the failed save's error text; empty when
// every change is saved.
std::string unsavedConfigFailure();
// One attempt, as the retries make it when it falls due: when a change is not saved,
// globalConfig is saved as it is now. Takes configMu, never held by the caller.
Status retryConfigSave() EXCLUDES(configMu);

// A change that many threads may make at once (every unit's authentication records its id and
// name), saved together: `change` edits globalConfig under configMu and tells whether it
// changed anything; when it did not, nothing is written. A save that begins after a change
// writes it, so the changes made while one save is under way all go out with the next one,
// made by whichever of their threads comes first; the others return its status. Takes
// configMu twice, never held by the caller.
Status changeAndSaveConfig(const std::function<bool(Config&)>& change) EXCLUDES(configMu);

// For the end of the process: waits for a save under way and takes configMu for good; every
// later SaveConfig fails without writing, and the retries end. A change still not saved gets
// one last attempt here. A save cut off between its temporary file and the rename would leave
// that file behind; what is not saved is learned again at the next start.
void closeSettingsForExit();

}  // namespace torvak
