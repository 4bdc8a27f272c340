// Start at log-on: on Windows the value TORVAKAgent in the current user's
// Software\Microsoft\Windows\CurrentVersion\Run key (opened, never created); on Linux the XDG
// autostart entry torvak-agent.desktop in $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
// The registration alone decides whether the agent starts; Config::AutoStart only mirrors it.
// Each call opens and closes what it uses, so any thread may make it.
#pragma once

#include "common/result.h"

namespace torvak {

// Registers the running executable (quoted absolute path, no arguments), replacing any earlier
// registration. Errors carry the platform's text.
Status EnableAutoStart();
// Removes the registration; one that does not exist is an error like any other
// (ErrorKind::NotFound).
Status DisableAutoStart();
// Whether a registration exists, whatever program it names (on Windows: a string value of any
// length; on Linux: a readable regular file with an Exec key); every failure reads as false.
bool IsAutoStartEnabled();
// Whether a registration exists whose program is gone (moved, or installed elsewhere): every
// absolute path its command may start is missing. A command whose program cannot be made out
// for sure (a relative path, a folder that cannot be read) counts as not gone, and so does
// every failure.
bool IsAutoStartStale();

// The three calls behind an interface, so that the flows above them are tested with a fake.
class AutoStartStore {
 public:
  virtual ~AutoStartStore() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual bool isEnabled() = 0;
  // A store that does not say is never stale.
  virtual bool isStale() { return false; }
};

// The real one, calling the functions above.
AutoStartStore& systemAutoStart();

// At start: a stale registration is pointed at the running executable, so that the user's
// choice to start with Windows survives a moved program; any other registration, or none, is
// left as it is. Success when nothing needed doing.
Status RepairAutoStart(AutoStartStore& store);

}  // namespace torvak
