#include "settings/local_state.h"

#include "settings/file_store.h"

namespace torvak {

Result<std::string> getLocalStateDir() {
  Result<std::string> base = localStateBase();
  if (!base) return base.error();
  std::string folder = joinPath(base.value(), "TORVAK");
  if (Status made = makeDirectories(folder); !made) return made.error();
  return folder;
}

Result<std::string> getLogDir() {
  Result<std::string> state = getLocalStateDir();
  if (!state) return state.error();
  return joinPath(state.value(), "logs");
}

}  // namespace torvak
