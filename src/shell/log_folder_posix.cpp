#include <cstdio>
#include <string>

#include "common/printable.h"
#include "shell/log_folder.h"

namespace torvak {

Status showFolder(const std::string& path) {
  // The line feed is added after printableLine(), which would show it as a visible "\n".
  std::string line = printableLine("Složka se záznamy: " + path) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return {};
}

}  // namespace torvak
