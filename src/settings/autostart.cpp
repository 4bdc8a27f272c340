/*
 * Puts the free autostart functions behind one shared store, and repairs a stale registration by
 * enabling it again, which overwrites it with the running program's path.
 */
#include "settings/autostart.h"

namespace torvak {

namespace {

class SystemAutoStart final : public AutoStartStore {
 public:
  Status enable() override { return EnableAutoStart(); }
  Status disable() override { return DisableAutoStart(); }
  bool isEnabled() override { return IsAutoStartEnabled(); }
  bool isStale() override { return IsAutoStartStale(); }
};

}  // namespace

AutoStartStore& systemAutoStart() {
  static SystemAutoStart store;
  return store;
}

Status RepairAutoStart(AutoStartStore& store) {
  if (!store.isStale()) return {};
  return store.enable();
}

}  // namespace torvak
