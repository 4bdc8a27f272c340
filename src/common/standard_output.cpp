/*
 * Drops one final line feed, so that printableLine sees only the line's own text.
 */
#include "common/standard_output.h"

#include <string>

#include "common/printable.h"

namespace torvak {

void writeStandardOutputLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  writeStandardOutput(printableLine(line) + "\n");
}

}  // namespace torvak
