// The log of the agent's run: agent.log in the "logs" folder of the local data folder, with a
// line at the start and at the end of the run.
#pragma once

#include <string_view>

#include "common/log.h"
#include "common/mutex.h"
#include "settings/config.h"

namespace torvak {

// Opens the log and makes it the sink of every log call, then writes the start line (version,
// process id, settings file, units in the settings). When the folder cannot be written, says so
// in one line on standard error and goes on without a log; a later failure to write is told the
// same way, once for the whole run. Reads the settings under configMu.
void startAgentLog() EXCLUDES(configMu);

// The end line (version, process id, settings file, units connected of all), once however
// often it is called. Takes no settings lock: at the end of the run every unit's save may be
// queued for it.
void logAgentEnd(int connected, int units);

// Waits briefly for the file to take every queued line; later log calls are dropped.
// Harmless twice.
void stopAgentLog();

// One line for a run that never starts (the service that finds another agent running): the log
// is opened for it when the run has not opened it, then written out as at the end of a run.
void logOutsideRun(LogLevel level, std::string_view text);

// An exception that nobody caught ends the program: `what` goes to the log as an error and, as
// one line, to standard error (the log may not be open yet, or not writable), and the log is
// then written out as at the end of a run.
void logFatalError(std::string_view what);

}  // namespace torvak
