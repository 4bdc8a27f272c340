/*
 * Recognises the service options by exact, case-sensitive comparison, so "--Service" or
 * "--service=x" is not one of them.
 */
#include "app/service.h"

namespace torvak {

bool isServiceOption(std::string_view option) {
  return option == kServiceOption || option == kInstallServiceOption ||
         option == kUninstallServiceOption || option == kStartServiceOption ||
         option == kStopServiceOption;
}

}  // namespace torvak
