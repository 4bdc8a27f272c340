/*
 * Builds the timings, request handlers and service hooks, hands them to the entry as a set of
 * callbacks, and ends the process with the code the entry returns. The callbacks run only when the
 * entry picks them, so one start may run the agent, a diagnosis or a service option from the same
 * wiring. An exception derived from std::exception is logged and leaves the code at 1.
 */
#include "app/agent_main.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/agent_log.h"
#include "app/agent_run.h"
#include "app/crash_dump.h"
#include "app/diagnose.h"
#include "app/entry.h"
#include "app/key_entry.h"
#include "app/service.h"
#include "app/service_units.h"
#include "app/status_command.h"
#include "app/timing_overrides.h"
#include "bridge/request_handlers.h"
#include "common/standard_output.h"
#include "settings/autostart.h"
#include "shell/desktop.h"

namespace torvak {

void agentMain(const std::vector<std::string>& args) {
  int code = 1;  // an unexpected failure is not a success; the guard went with the unwinding
  try {
    // These are static so that they outlive this block: the run's tasks may still use the handlers
    // while the process ends. The lambdas below can also name them without capturing.
    static const AgentTimings timings = agentTimingsFromEnvironment();
    static MServerRequestHandlers handlers(timings.mserver, writeStandardOutputLine);
    static const ServiceHooks service{writeStandardOutput,
                                      [](RunSurface surface) {
                                        installCrashHandler(false);  // the SCM restarts it
                                        runAgent(&handlers, timings.link, timings.fileRetry,
                                                 timings.notices, timings.saveRetry, surface);
                                      },
                                      timings.fileRetry};
    EntryHooks hooks{
        systemDesktop(),
        writeStandardOutput,
        [] { promptForFirstKey(systemDesktop(), systemAutoStart()); },
        [] {
          // A program moved since it was registered keeps starting with Windows;
          // a registry that cannot be written leaves the old registration.
          (void)RepairAutoStart(systemAutoStart());
          installCrashHandler(true);
          runAgent(&handlers, timings.link, timings.fileRetry, timings.notices, timings.saveRetry);
        },
        timings.fileRetry,
        [] { return runDiagnose(writeStandardOutput, timings.link.handshake); },
        [] { return runStatus(writeStandardOutput, timings.controlWait); },
        [](std::string_view option) { return runServiceOption(option, service); },
        [](std::string_view key, Desktop& shownOn) { return addKeyToService(key, shownOn); },
        [] { return moveUnitsToService(writeStandardOutput); }};
    code = runEntry(args, hooks);
  } catch (const std::exception& failure) {
    logFatalError(failure.what());
  }
  // _Exit skips destructors and exit handlers, and need not flush stdio, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace torvak
