#include <cstdio>
#include <mutex>

#include "common/standard_output.h"

namespace torvak {

void writeStandardOutput(std::string_view text) {
  static std::mutex outputMu;
  std::lock_guard lock(outputMu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace torvak
