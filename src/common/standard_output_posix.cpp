/*
 * Writes and flushes under one lock, so that texts from several threads do not interleave.
 */
#include <cstdio>

#include "common/mutex.h"
#include "common/standard_output.h"

namespace torvak {

void writeStandardOutput(std::string_view text) {
  static Mutex outputMu;
  MutexLock lock(outputMu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace torvak
