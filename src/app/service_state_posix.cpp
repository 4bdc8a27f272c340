/*
 * Reports without asking the system that the platform has no such service; the other fields keep
 * their defaults.
 */
#include "app/service_state.h"

namespace torvak {

Result<ServiceState> queryServiceState() {
  return ServiceState{.platformHasIt = false};
}

}  // namespace torvak
