// Units handed to the Windows service over its control channel, for the installer and for an
// administrator: while the service is installed, "--add KEY" adds the key to the service's
// settings (this user's would never be connected), and --move-units-to-service hands this
// user's units over to it. The keys travel over the local channel only; the service protects
// them for its own account.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/deadline.h"
#include "shell/desktop.h"

namespace torvak {

inline constexpr std::string_view kMoveUnitsOption = "--move-units-to-service";

// The exit code when no service answered: as --status's when no agent does.
inline constexpr int kNoServiceAnswered = 3;

// How long a service that is just starting (the installer has just started it) is waited for
// before its channel counts as not served.
inline constexpr Clock::duration kServiceChannelPatience = std::chrono::seconds(30);

// None when no Windows service is installed: the key then goes to this user's settings as
// ever. Else the key goes to the service, and what it answered is shown on `desktop` (a box; a
// line for --quiet). Returns the exit code: 0 when the key was added or was there already, 1
// when it was refused (not a key, not an administrator, not saved), kNoServiceAnswered when the
// service did not answer within `patience`.
std::optional<int> addKeyToService(std::string_view key, Desktop& desktop,
                                   Clock::duration patience = kServiceChannelPatience);

// Reads this user's settings, unprotects their keys, and hands the units (key, name, on or
// paused) to the service in one request: all or none. This user's settings stay as they were.
// Prints what happened; returns 0 when the service took them (or there were none), 1 when it
// refused or this user's settings cannot be read, kNoServiceAnswered when no service is
// installed or none answered within `patience`. A key this user cannot unprotect stays behind,
// with a line saying so.
int moveUnitsToService(const std::function<void(std::string_view)>& print,
                       Clock::duration patience = kServiceChannelPatience);

}  // namespace torvak
