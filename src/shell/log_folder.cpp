#include "shell/log_folder.h"

#include "settings/file_store.h"
#include "settings/local_state.h"

namespace torvak {

Result<std::string> logFolder() {
  Result<std::string> state = getLocalStateDir();
  if (!state) return state.error();
  std::string folder = joinPath(state.value(), "logs");
  if (Status made = makeDirectories(folder); !made) return made.error();
  return folder;
}

}  // namespace torvak
