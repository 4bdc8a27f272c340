/*
 * Finds the log folder and creates it before returning its path; an error from either step is
 * returned instead.
 */
#include "shell/log_folder.h"

#include "settings/file_store.h"
#include "settings/local_state.h"

namespace torvak {

Result<std::string> logFolder() {
  Result<std::string> folder = getLogDir();
  if (!folder) return folder;
  if (Status made = makeDirectories(folder.value()); !made) return made.error();
  return folder;
}

}  // namespace torvak
