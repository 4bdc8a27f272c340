#include "settings/autostart.h"

namespace torvak {

namespace {

class SystemAutoStart final : public AutoStartStore {
 public:
  Status enable() override { return EnableAutoStart(); }
  Status disable() override { return DisableAutoStart(); }
  bool isEnabled() override { return IsAutoStartEnabled(); }
};

}  // namespace

AutoStartStore& systemAutoStart() {
  static SystemAutoStart store;
  return store;
}

}  // namespace torvak
