/*
 * Chooses between the machine folder and a per-user folder by filePlace(), and derives the log
 * folder from the same path. Only getLocalStateDir creates anything.
 */
#include "settings/local_state.h"

#include "settings/agent_files.h"
#include "settings/file_store.h"

namespace torvak {

Result<std::string> localStateDirPath() {
  if (filePlace() == FilePlace::Machine) return machineFolderPath();
  Result<std::string> base = localStateBase();
  if (!base) return base.error();
  return joinPath(base.value(), "TORVAK");
}

Result<std::string> getLocalStateDir() {
  // The machine folder has its own way of being made, so makeDirectories is not used for it.
  if (filePlace() == FilePlace::Machine) return getMachineFolder();
  Result<std::string> folder = localStateDirPath();
  if (!folder) return folder.error();
  if (Status made = makeDirectories(folder.value()); !made) return made.error();
  return folder;
}

Result<std::string> getLogDir() {
  Result<std::string> state = localStateDirPath();
  if (!state) return state.error();
  return joinPath(state.value(), "logs");
}

}  // namespace torvak
