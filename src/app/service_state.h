// What the system says of the agent's Windows service, for the self-test and the tray: whether
// it is installed, its state and process, and how it is registered. Read-only; any user may ask.
#pragma once

#include <string>

#include "common/result.h"

namespace torvak {

struct ServiceState {
  bool platformHasIt = true;  // false on Linux, whose agent has no service mode
  bool installed = false;
  bool running = false;
  std::string state{};          // in Czech: "běží", "zastavena", "spouští se"...
  unsigned long processId = 0;  // 0 when it does not run
  std::string account{};        // the account it runs as ("LocalSystem")
  std::string startType{};      // in Czech: "automaticky", "ručně", "zakázáno"
  std::string program{};        // the command line it is started with
};

// The service as it stands now. Fails only when the system cannot be asked (not for a service
// that is missing).
Result<ServiceState> queryServiceState();

}  // namespace torvak
