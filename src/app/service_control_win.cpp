/*
 * Changes the service's registration and state through the SCM, one option per call. The start and
 * stop commands do not end with the request: they poll until the SCM reports the wanted state, so
 * an exit code of 0 means the service got there. Installing creates or updates the registration,
 * applies the extra settings and then starts the service the way --start-service does;
 * uninstalling stops it the way --stop-service does and then deletes it. Nothing is kept between
 * calls, as the SCM holds all the state. A failed Windows call usually ends in fail, which turns
 * the thread's last error into a printed line.
 */
#include "app/service_control_win.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/service.h"
#include "app/service_config_win.h"
#include "common/system_error.h"
#include "common/utf.h"
#include "common/win_handles.h"

namespace torvak {

namespace {

// The stop waits for the agent's end: the imports under way (quitImports, 15 s), the close
// frames and the log; the start for a settings file that another program holds (30 s).
constexpr auto kStopBound = std::chrono::seconds(90);
constexpr auto kStartBound = std::chrono::seconds(60);
// At this pace the 90 s stop bound allows about 450 polls and the 60 s start bound about 300.
constexpr auto kStatePoll = std::chrono::milliseconds(200);

using Print = std::function<void(std::string_view)>;

// "<what> se nepodařilo: <reason>"; the missing rights said so a user knows what to do.
int fail(const Print& print, std::string_view what, std::string_view call) {
  // Read before anything else, because building the strings below could replace the thread's last
  // error. The result is always 1, so that a command can return it directly as its exit code.
  DWORD code = GetLastError();
  std::string reason = code == ERROR_ACCESS_DENIED
                           ? "chybí oprávnění správce, spusťte příkaz jako správce"
                           : systemError(call, static_cast<int>(code)).text;
  print(std::string(what) + " se nepodařilo: " + reason + "\n");
  return 1;
}

UniqueServiceHandle openManager(DWORD access) {
  return UniqueServiceHandle(OpenSCManagerW(nullptr, nullptr, access));
}

std::optional<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS state{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&state),
                            sizeof(state), &needed)) {
    return std::nullopt;
  }
  return state;
}

// Polls until the state is no longer `pending`; the last state seen, or none when it could not
// be read or the bound passed.
std::optional<SERVICE_STATUS_PROCESS> waitWhile(SC_HANDLE service, DWORD pending,
                                                Clock::duration bound) {
  TimePoint deadline = Clock::now() + bound;
  for (;;) {
    std::optional<SERVICE_STATUS_PROCESS> state = queryStatus(service);
    // Any other state ends the wait, not just the hoped-for one: a start that failed comes back as
    // STOPPED. Callers must therefore check which state they got.
    if (!state || state->dwCurrentState != pending) return state;
    // Checked after the query, so the state is read at least once, and once more after the last
    // sleep.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kStatePoll);
  }
}

// A service that ends with a code of its own reports ERROR_SERVICE_SPECIFIC_ERROR and keeps the
// real code in the second field. When another agent holds the guard, this gives "2"
// (kServiceExitAlreadyRunning) and not the generic Windows number.
std::string exitCodeOf(const SERVICE_STATUS_PROCESS& state) {
  DWORD code = state.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                   ? state.dwServiceSpecificExitCode
                   : state.dwWin32ExitCode;
  return std::to_string(code);
}

// Stops a running service and waits for STOPPED; true when it is stopped (or was).
bool stopAndWait(SC_HANDLE service, const Print& print) {
  SERVICE_STATUS ignored{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &ignored)) {
    DWORD code = GetLastError();
    // Neither error is final. The first means that the service is already stopped, the second that
    // it is in a state that takes no stop now, such as starting or already stopping; the state
    // read below decides what to do.
    if (code != ERROR_SERVICE_NOT_ACTIVE && code != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
      fail(print, "Zastavení služby TORVAK Agent", "ControlService");
      return false;
    }
  }
  std::optional<SERVICE_STATUS_PROCESS> state = queryStatus(service);
  // A service still starting cannot take the stop yet: it is asked again once it runs.
  if (state && state->dwCurrentState == SERVICE_START_PENDING) {
    state = waitWhile(service, SERVICE_START_PENDING, kStartBound);
    if (state && state->dwCurrentState == SERVICE_RUNNING) {
      (void)ControlService(service, SERVICE_CONTROL_STOP, &ignored);
    }
  }
  // Relies on the service reporting STOP_PENDING before its control handler returns, as
  // requestStop does; a service still shown as RUNNING would end this wait at once and count as
  // not stopped. A service that stopped by itself while starting passes straight through. With a
  // slow start before it, the whole stop can take 60 + 90 = 150 s.
  state = waitWhile(service, SERVICE_STOP_PENDING, kStopBound);
  if (!state || state->dwCurrentState != SERVICE_STOPPED) {
    print("Služba TORVAK Agent se nezastavila včas.\n");
    return false;
  }
  return true;
}

// A setting of ChangeServiceConfig2W. The recovery and the shutdown's wait are refinements: a
// system that does not know their level (Wine answers ERROR_INVALID_LEVEL for some) keeps the
// service without them.
Status changeConfig(SC_HANDLE service, DWORD level, void* info, std::string_view name,
                    bool refinement) {
  if (ChangeServiceConfig2W(service, level, info)) return {};
  // Only this one error is forgiven, and only for a refinement; missing rights, for example, still
  // fail the installation.
  if (refinement && GetLastError() == ERROR_INVALID_LEVEL) return {};
  return lastSystemError("ChangeServiceConfig2W(" + std::string(name) + ")");
}

Status configure(SC_HANDLE service) {
  // The structure wants a non-const pointer, but the call only reads the text.
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kServiceDescription)};
  if (Status changed =
          changeConfig(service, SERVICE_CONFIG_DESCRIPTION, &description, "DESCRIPTION", false);
      !changed) {
    return changed;
  }
  // Lives to the end of the function because two of the calls below read from it. The restart
  // action also needs a handle with the SERVICE_START right, which SERVICE_ALL_ACCESS in install
  // includes.
  std::unique_ptr<ServiceRecovery> recovery = serviceRecovery();
  SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownTimeoutMs};
  if (Status changed = changeConfig(service, SERVICE_CONFIG_FAILURE_ACTIONS, &recovery->record,
                                    "FAILURE_ACTIONS", true);
      !changed) {
    return changed;
  }
  if (Status changed = changeConfig(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                    &recovery->onErrorExit, "FAILURE_ACTIONS_FLAG", true);
      !changed) {
    return changed;
  }
  return changeConfig(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "PRESHUTDOWN_INFO",
                      true);
}

std::wstring programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and the returned length equals the buffer's size, so only a
    // smaller length means a whole path. The buffer doubles until then: 260, 520, 1040 characters.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

int startAndWait(SC_HANDLE service, const Print& print) {
  // A service that is already running is no failure here; the wait below then finds it RUNNING and
  // returns 0.
  if (!StartServiceW(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return fail(print, "Spuštění služby TORVAK Agent", "StartServiceW");
  }
  std::optional<SERVICE_STATUS_PROCESS> state =
      waitWhile(service, SERVICE_START_PENDING, kStartBound);
  if (state && state->dwCurrentState == SERVICE_RUNNING) return 0;
  // The service got as far as running its own code and gave up, so its exit code is worth showing.
  // The other branch covers a passed bound, an unreadable state and any other state.
  if (state && state->dwCurrentState == SERVICE_STOPPED) {
    print("Služba TORVAK Agent se spustila a hned skončila (kód " + exitCodeOf(*state) +
          "), důvod je v jejím protokolu a v protokolu událostí Windows.\n");
  } else {
    print("Služba TORVAK Agent se nespustila včas.\n");
  }
  return 1;
}

int install(const Print& print) {
  UniqueServiceHandle manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return fail(print, "Instalace služby TORVAK Agent", "OpenSCManagerW");
  std::wstring command = serviceCommandLine(programPath());
  // LocalSystem (no account named): the service needs no password and reaches ProgramData.
  UniqueServiceHandle service(
      CreateServiceW(manager.get(), kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    // An existing registration is updated in place, which makes --install-service repeatable, also
    // after a run that registered the service but could not start it.
    if (GetLastError() != ERROR_SERVICE_EXISTS) {
      return fail(print, "Instalace služby TORVAK Agent", "CreateServiceW");
    }
    // An upgrade, or a program moved: the registration follows this program.
    service.reset(OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (!service) return fail(print, "Úprava služby TORVAK Agent", "OpenServiceW");
    // A null argument leaves that setting as it is, so the account is named here, unlike in
    // CreateServiceW, where null already means LocalSystem.
    if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                              L"LocalSystem", L"", kServiceDisplayName)) {
      return fail(print, "Úprava služby TORVAK Agent", "ChangeServiceConfigW");
    }
  }
  if (Status configured = configure(service.get()); !configured) {
    print("Nastavení služby TORVAK Agent se nepodařilo: " + configured.error().text + "\n");
    return 1;
  }
  // A failed start gives 1 but leaves the service registered and configured, so a later
  // --start-service can try again.
  if (startAndWait(service.get(), print) != 0) return 1;
  print("Služba TORVAK Agent je nainstalována a běží.\n");
  return 0;
}

// The service, or none with `absent` set when it is not installed.
UniqueServiceHandle openService(DWORD access, bool& absent) {
  absent = false;
  UniqueServiceHandle manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return {};
  UniqueServiceHandle service(OpenServiceW(manager.get(), kServiceName, access));
  // Set for this one error only. When the manager cannot be opened or access is denied, the handle
  // is empty with `absent` false, and callers report a failure instead of "not installed".
  absent = !service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  return service;
}

int uninstall(const Print& print) {
  bool absent = false;
  UniqueServiceHandle service = openService(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE, absent);
  if (absent) {
    print("Služba TORVAK Agent není nainstalována.\n");
    return 0;
  }
  if (!service) return fail(print, "Odebrání služby TORVAK Agent", "OpenServiceW");
  // Stopped first, because DeleteService only marks a running service, and the SCM keeps its entry
  // until it has stopped and its handles are closed. If the stop fails, nothing is deleted.
  if (!stopAndWait(service.get(), print)) return 1;
  // A service already marked for deletion counts as removed.
  if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return fail(print, "Odebrání služby TORVAK Agent", "DeleteService");
  }
  print("Služba TORVAK Agent je odebrána.\n");
  return 0;
}

int start(const Print& print) {
  bool absent = false;
  UniqueServiceHandle service = openService(SERVICE_START | SERVICE_QUERY_STATUS, absent);
  // A missing service is an error here, but gives 0 when stopping or uninstalling, where the
  // wanted result already holds.
  if (absent) {
    print("Služba TORVAK Agent není nainstalována (torvak-agent --install-service).\n");
    return 1;
  }
  if (!service) return fail(print, "Spuštění služby TORVAK Agent", "OpenServiceW");
  if (startAndWait(service.get(), print) != 0) return 1;
  print("Služba TORVAK Agent běží.\n");
  return 0;
}

int stop(const Print& print) {
  bool absent = false;
  UniqueServiceHandle service = openService(SERVICE_STOP | SERVICE_QUERY_STATUS, absent);
  if (absent) {
    print("Služba TORVAK Agent není nainstalována.\n");
    return 0;
  }
  if (!service) return fail(print, "Zastavení služby TORVAK Agent", "OpenServiceW");
  if (!stopAndWait(service.get(), print)) return 1;
  print("Služba TORVAK Agent je zastavena.\n");
  return 0;
}

}  // namespace

// The option --service does not come this way: runServiceOption keeps it for the dispatcher and
// passes on the others.
int controlService(std::string_view option, const Print& print) {
  if (option == kInstallServiceOption) return install(print);
  if (option == kUninstallServiceOption) return uninstall(print);
  if (option == kStartServiceOption) return start(print);
  if (option == kStopServiceOption) return stop(print);
  return 1;
}

}  // namespace torvak
