/*
 * Refuses whatever service option it is given on Linux: prints one line that begins with the
 * option and returns 1, without calling runAgent.
 */
#include "app/service.h"

namespace torvak {

int runServiceOption(std::string_view option, const ServiceHooks& hooks) {
  hooks.print(std::string(option) +
              ": služba Windows na Linuxu není. Agenta bez přihlášeného uživatele spusťte "
              "správcem služeb systému (např. systemd, viz README); běží pak jako obvykle.\n");
  return 1;
}

}  // namespace torvak
