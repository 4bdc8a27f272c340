// Network changes through the IP helper: it calls back on a thread of its own whenever an IP
// interface appears or changes (an adapter connecting, an address arriving after a resume).
#include <winsock2.h>
#include <ws2ipdef.h>  // before iphlpapi.h

#include <iphlpapi.h>

#include <utility>

#include "app/wake_watcher.h"

namespace torvak {

namespace {

std::function<void(std::string_view what)>
    wakeAction;  // set once, before the notification is registered

void WINAPI onInterfaceChange(void*, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE type) {
  if (type == MibAddInstance) wakeAction("nové síťové rozhraní");
  if (type == MibParameterNotification) wakeAction("změna síťového rozhraní");
}

}  // namespace

bool startWakeWatcher(std::function<void(std::string_view what)> onWake) {
  wakeAction = std::move(onWake);
  HANDLE registration = nullptr;  // kept for the life of the process
  return NotifyIpInterfaceChange(AF_UNSPEC, onInterfaceChange, nullptr, FALSE, &registration) ==
         NO_ERROR;
}

}  // namespace torvak
