// Start at log-on: the current user's Run value on Windows, an XDG autostart entry on Linux.
// The registration alone decides whether the agent starts; Config::AutoStart only mirrors it.
#pragma once

#include "common/result.h"

namespace torvak {

// Registers the running executable (quoted absolute path), replacing any earlier data.
Status EnableAutoStart();
// Removes the registration; one that does not exist is an error like any other.
Status DisableAutoStart();
// Whether a registration exists, whatever program it names; every failure reads as false.
bool IsAutoStartEnabled();

// The three calls behind an interface, so that the flows above them are tested with a fake.
class AutoStartStore {
 public:
  virtual ~AutoStartStore() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual bool isEnabled() = 0;
};

// The real one, calling the three functions above.
AutoStartStore& systemAutoStart();

}  // namespace torvak
