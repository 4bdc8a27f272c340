#include "shell/headless_tray.h"

namespace torvak {

// No desktop to draw on: the Linux agent is headless.
TrayFacility& systemTrayFacility() {
  return headlessTray();
}

}  // namespace torvak
