// The entry: guard, settings, command line, then the agent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "settings/config.h"
#include "shell/desktop.h"

namespace torvak {

struct EntryHooks {
  Desktop& desktop;
  std::function<void(std::string_view)> print;  // standard output
  std::function<void()> promptForFirstKey;      // may be empty: nothing asks for a key then
  std::function<void()> runAgent;               // returns when the agent has shut down
  // How long a settings file that exists but cannot be read is read again before the agent
  // runs without it.
  Clock::duration settingsPatience = kSettingsReadPatience;
  // The self-test (--diagnose); returns the exit code. May be empty: the option is then unknown.
  std::function<int()> diagnose;
  // Asks the running agent for its units' status (--status); returns the exit code. May be
  // empty: the option is then unknown.
  std::function<int()> status;
  // --service and the service's registration (app/service.h), given the option; returns the
  // exit code. Runs before the guard is looked at: the service takes the guard itself, and the
  // installer registers it while an agent may run. May be empty: the options are then unknown.
  std::function<int(std::string_view option)> service;
  // "--add KEY" while a Windows service is installed (app/service_units.h): the key goes to the
  // service, with the outcome shown on the given desktop; none when no service is installed,
  // and the key goes to this user's settings. Runs before the guard, which the service holds.
  // May be empty.
  std::function<std::optional<int>(std::string_view key, Desktop& shownOn)> addToService{};
  // --move-units-to-service: this user's units handed to the service; returns the exit code.
  // Runs before the guard. May be empty: the option is then unknown.
  std::function<int()> moveUnitsToService{};
};

// Everything `main` does, given the arguments as UTF-8 (index 0 is the program). Returns the
// process's exit code: 1 when a command-line key was rejected or not saved, else 0; for
// --diagnose and --status, their own. Both run before the guard is looked at: they are meant
// for a machine where an agent runs, and take nothing from it.
// "--add KEY --quiet" shows no box: each would-be box is a "<title>: <text>" line on standard
// output, and a running agent (which keeps the key from being added) also gives 1.
// With a settings file that cannot be read, the agent runs without units after a box that says
// so, asks for no first key, and saves nothing: every SaveConfig of globalConfig fails.
int runEntry(const std::vector<std::string>& args, const EntryHooks& hooks);

// Loads the settings file into globalConfig: its record, a new file's when there is none, or a
// stand-in that is never saved when the file exists but cannot be read. Returns the text that
// tells the user of the last (empty otherwise).
std::string loadGlobalConfig(Clock::duration patience) EXCLUDES(configMu);

}  // namespace torvak
