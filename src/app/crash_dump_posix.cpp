#include "app/crash_dump.h"

namespace torvak {

void installCrashHandler(bool) {}

}  // namespace torvak
