/*
 * Takes the base folder from LOCALAPPDATA; unset or empty is NotFound, with no other folder tried.
 */
#include "common/environment.h"
#include "settings/local_state.h"

namespace torvak {

Result<std::string> localStateBase() {
  if (auto local = getEnvironmentVariable("LOCALAPPDATA"); local && !local->empty()) return *local;
  return Error{ErrorKind::NotFound, "cannot determine the local state directory"};
}

}  // namespace torvak
