/*
 * Finds the user's base folder for state from the environment, XDG_STATE_HOME before HOME.
 */
#include "common/environment.h"
#include "settings/file_store.h"
#include "settings/local_state.h"

namespace torvak {

Result<std::string> localStateBase() {
  // An empty variable counts as unset, so the search goes on to HOME: "/home/u" gives
  // "/home/u/.local/state".
  if (auto state = getEnvironmentVariable("XDG_STATE_HOME"); state && !state->empty())
    return *state;
  if (auto home = getEnvironmentVariable("HOME"); home && !home->empty()) {
    return joinPath(joinPath(*home, ".local"), "state");
  }
  return Error{ErrorKind::NotFound, "cannot determine the local state directory"};
}

}  // namespace torvak
