// --service: the process the SCM starts. The main thread waits in StartServiceCtrlDispatcherW;
// the SCM runs serviceMain on a thread of its own, and the control handler on the dispatcher's.
#include <windows.h>

#include <string>

#include "app/agent_log.h"
#include "app/entry.h"
#include "app/service.h"
#include "app/service_config_win.h"
#include "app/service_control_win.h"
#include "app/single_instance.h"
#include "common/detached_thread.h"
#include "common/event.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/utf.h"
#include "settings/agent_files.h"
#include "shell/headless_tray.h"
#include "shell/log_desktop.h"

namespace torvak {

namespace {

// While the service starts or stops, the SCM expects a new checkpoint within the wait hint;
// the ticker gives one every second, so a long end (the imports' quitImports) never looks hung.
constexpr DWORD kPendingWaitHintMs = 5'000;
constexpr auto kCheckpointTick = std::chrono::seconds(1);

const ServiceHooks* serviceHooks = nullptr;  // set before the dispatcher starts, then only read

Mutex statusMu;
SERVICE_STATUS_HANDLE statusHandle GUARDED_BY(statusMu) = nullptr;
SERVICE_STATUS status GUARDED_BY(statusMu){};
bool stopping GUARDED_BY(statusMu) = false;

void reportLocked(DWORD state, DWORD accepted) REQUIRES(statusMu) {
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
  status.dwWaitHint = pending ? kPendingWaitHintMs : 0;
  if (statusHandle != nullptr) SetServiceStatus(statusHandle, &status);
}

void report(DWORD state, DWORD accepted = 0) EXCLUDES(statusMu) {
  MutexLock lock(statusMu);
  reportLocked(state, accepted);
}

// The last report; the process ends soon after it.
void reportStopped(int serviceExitCode) EXCLUDES(statusMu) {
  MutexLock lock(statusMu);
  status.dwWin32ExitCode = serviceExitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(serviceExitCode);
  reportLocked(SERVICE_STOPPED, 0);
}

// Ticks the pending state's checkpoint until `done` is set.
void startCheckpointTicker(std::shared_ptr<Event> done) {
  startDetachedThread([done] {
    while (!done->waitUntil(Clock::now() + kCheckpointTick)) {
      MutexLock lock(statusMu);
      if (status.dwCurrentState == SERVICE_START_PENDING ||
          status.dwCurrentState == SERVICE_STOP_PENDING) {
        reportLocked(status.dwCurrentState, status.dwControlsAccepted);
      }
    }
  });
}

// Into the Application log with our source. Nobody registered a message file for it, so the
// viewer shows the text beside a note that the description is missing; that is enough for an
// administrator to find it. Wine writes nothing.
void reportToEventLog(WORD type, std::string_view text) {
  HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
  if (source == nullptr) return;
  std::wstring wide = toWide(text);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(source, type, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// A start that fails before the run: its reason into the log (when the folder allows one) and
// the event log, and the service stops with its own code.
void failStart(std::string_view text, int serviceExitCode, bool toLog) {
  if (toLog) logOutsideRun(LogLevel::Error, text);
  reportToEventLog(EVENTLOG_ERROR_TYPE, text);
  reportStopped(serviceExitCode);
}

void requestStop(DWORD control) EXCLUDES(statusMu) {
  {
    MutexLock lock(statusMu);
    if (stopping) return;
    stopping = true;
    reportLocked(SERVICE_STOP_PENDING, 0);
  }
  startCheckpointTicker(std::make_shared<Event>());  // ends with the process
  logInfo({}, std::string("Služba dostala pokyn ") +
                  (control == SERVICE_CONTROL_STOP ? "k zastavení" : "k vypnutí systému") +
                  ", agent končí");
  // What the tray's Quit asks of its facility: the run's normal end. The service's own facility,
  // not the tray's choice of it, which the run has perhaps not made yet.
  headlessTray().quit();
}

DWORD WINAPI onControl(DWORD control, DWORD eventType, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      requestStop(control);
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      // As the tray's window hears it: units waiting out a back-off connect at once. Not on
      // the dispatcher's thread, which must answer the SCM.
      if (eventType == PBT_APMRESUMEAUTOMATIC)
        startDetachedThread([] { headlessTray().resumed(); });
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

constexpr DWORD kAcceptedWhileRunning = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                        SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_POWEREVENT;

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kServiceName, onControl, nullptr);
  if (handle == nullptr) return;  // the SCM cannot be told anything; it sees the process end
  {
    MutexLock lock(statusMu);
    statusHandle = handle;
  }
  report(SERVICE_START_PENDING);
  auto started = std::make_shared<Event>();
  startCheckpointTicker(
      started);  // reading a settings file held by another program may take a while

  Result<std::string> folder = prepareMachineFolder();
  if (!folder) {
    started->set();
    return failStart("Služba TORVAK Agent nemůže začít: složku pro svá data nelze připravit: " +
                         folder.error().text,
                     kServiceExitNoFolder, false);
  }
  if (!CheckSingleInstance()) {
    started->set();
    return failStart(
        "Služba TORVAK Agent nezačala: na tomto počítači už běží jiný TORVAK Agent (nejspíš v "
        "relaci přihlášeného uživatele). Ukončete ho; služba se pak spustí znovu sama nebo "
        "příkazem torvak-agent --start-service.",
        kServiceExitAlreadyRunning, true);
  }
  std::string unreadable = loadGlobalConfig(serviceHooks->settingsPatience);
  // The run logs it too, once its log is open.
  if (!unreadable.empty()) reportToEventLog(EVENTLOG_WARNING_TYPE, unreadable);
  started->set();
  report(SERVICE_RUNNING, kAcceptedWhileRunning);
  serviceHooks->runAgent(RunSurface{&headlessTray(), &logDesktop(), "service"});
  // Free before the SCM hears of the stop: whoever waited for it (an upgrade, --stop-service)
  // may start the user's agent at once. The run has written everything by now.
  ReleaseSingleInstance();
  reportStopped(0);
}

}  // namespace

int runServiceOption(std::string_view option, const ServiceHooks& hooks) {
  if (option != kServiceOption) return controlService(option, hooks.print);
  // Before anything reads a path: the service's files are the machine's.
  setFilePlace(FilePlace::Machine);
  serviceHooks = &hooks;
  wchar_t name[] = L"TORVAKAgent";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    hooks.print(
        "Volba --service je pro Správce služeb Windows, ne pro spuštění z příkazového řádku. "
        "Službu nainstalujte příkazem torvak-agent --install-service, spustíte ji příkazem "
        "torvak-agent --start-service.\n");
  } else {
    hooks.print("Službu TORVAK Agent nelze spustit (StartServiceCtrlDispatcher, chyba " +
                std::to_string(GetLastError()) + ").\n");
  }
  return 1;
}

}  // namespace torvak
