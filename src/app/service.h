// The agent as a Windows service: "TORVAKAgent", started by the Service Control Manager with
// --service, running the same core as the agent in a user's session, with no window, its files
// in the machine folder (settings/agent_files.h). The program registers, starts, stops and
// removes the service itself (--install-service...), for the installer. The Linux agent has no
// service mode: it runs under the system's own service manager as it is (see the README).
#pragma once

#include <functional>
#include <string_view>

#include "app/agent_run.h"
#include "common/deadline.h"

namespace torvak {

inline constexpr std::string_view kServiceOption = "--service";
inline constexpr std::string_view kInstallServiceOption = "--install-service";
inline constexpr std::string_view kUninstallServiceOption = "--uninstall-service";
inline constexpr std::string_view kStartServiceOption = "--start-service";
inline constexpr std::string_view kStopServiceOption = "--stop-service";

// The service's own exit codes (ERROR_SERVICE_SPECIFIC_ERROR), which the SCM keeps and
// `sc query` shows, and the codes of the process.
inline constexpr int kServiceExitAlreadyRunning = 2;  // another agent holds the guard
inline constexpr int kServiceExitNoFolder = 3;  // the machine folder cannot be made or secured

// True for the options above.
bool isServiceOption(std::string_view option);

struct ServiceHooks {
  std::function<void(std::string_view)> print;  // standard output
  // Runs the agent's core on the calling thread with what the service shows itself through;
  // returns when the agent has shut down.
  std::function<void(RunSurface)> runAgent;
  Clock::duration settingsPatience = kSettingsReadPatience;
};

// One of the options above; returns the process's exit code. --service: hands the main thread
// to the SCM until the service has stopped (1 with a line on standard output when the program
// was started from a console, not by the SCM). The others: 0 when done, else 1 with a line
// saying why.
int runServiceOption(std::string_view option, const ServiceHooks& hooks);

}  // namespace torvak
