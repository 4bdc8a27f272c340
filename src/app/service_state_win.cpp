/*
 * Asks the Windows service manager about the agent's service and turns the answer into a
 * ServiceState with Czech texts. The steps run from manager to service to status to configuration,
 * and the first that fails ends the query with the name of its call. Only a missing service counts
 * as an answer instead of an error.
 */
#include "app/service_state.h"

#include <windows.h>

#include <vector>

#include "app/service_config_win.h"
#include "common/system_error.h"
#include "common/utf.h"
#include "common/win_handles.h"

namespace torvak {

namespace {

// A state without a text of its own keeps its number, so SERVICE_CONTINUE_PENDING (5) gives "ve
// stavu 5".
std::string stateText(DWORD state) {
  switch (state) {
    case SERVICE_RUNNING:
      return "běží";
    case SERVICE_STOPPED:
      return "zastavena";
    case SERVICE_START_PENDING:
      return "spouští se";
    case SERVICE_STOP_PENDING:
      return "zastavuje se";
    case SERVICE_PAUSED:
      return "pozastavena";
    default:
      return "ve stavu " + std::to_string(state);
  }
}

std::string startTypeText(DWORD type) {
  switch (type) {
    case SERVICE_AUTO_START:
      return "automaticky";
    case SERVICE_DEMAND_START:
      return "ručně";
    case SERVICE_DISABLED:
      return "zakázáno";
    default:
      return "typ " + std::to_string(type);
  }
}

// Call it straight after the failed call, since another system call may overwrite the thread's
// error code.
Error lastError(std::string_view call) {
  return systemError(call, static_cast<int>(GetLastError()));
}

}  // namespace

Result<ServiceState> queryServiceState() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return lastError("OpenSCManagerW");
  UniqueServiceHandle service(
      OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceState{};
    return lastError("OpenServiceW");
  }
  ServiceState seen;
  seen.installed = true;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof(status), &needed)) {
    return lastError("QueryServiceStatusEx");
  }
  // A service that is starting, stopping or paused is not counted as running; the state text tells
  // these apart.
  seen.running = status.dwCurrentState == SERVICE_RUNNING;
  seen.state = stateText(status.dwCurrentState);
  seen.processId = status.dwProcessId;
  // Called without a buffer only to learn the size: it has to fail with ERROR_INSUFFICIENT_BUFFER
  // and leave the byte count in needed.
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError("QueryServiceConfigW");
  // Sized in bytes, not by the structure, because the strings that config points to lie in the
  // same buffer; they are copied out before it goes.
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, needed, &needed)) {
    return lastError("QueryServiceConfigW");
  }
  seen.startType = startTypeText(config->dwStartType);
  if (config->lpServiceStartName != nullptr) seen.account = fromWide(config->lpServiceStartName);
  if (config->lpBinaryPathName != nullptr) seen.program = fromWide(config->lpBinaryPathName);
  return seen;
}

}  // namespace torvak
