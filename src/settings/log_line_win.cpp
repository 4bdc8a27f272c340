#include <windows.h>

#include "settings/log_line.h"

namespace torvak {

namespace {

// 100-ns intervals between 1601-01-01 (FILETIME) and 1970-01-01 (the wall clock's epoch).
constexpr long long kFileTimeAtUnixEpoch = 116444736000000000LL;

long long fileTimeValue(const FILETIME& time) {
  return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

}  // namespace

// The zone's rules for that very moment, summer time included, as Windows applies them.
int localUtcOffsetMinutes(WallClock::time_point time) {
  long long ticks =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count() *
          10000000LL +
      kFileTimeAtUnixEpoch;
  FILETIME utcFile{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc, local;
  FILETIME localFile;
  if (!FileTimeToSystemTime(&utcFile, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !SystemTimeToFileTime(&local, &localFile)) {
    return 0;
  }
  return static_cast<int>((fileTimeValue(localFile) - ticks) / (60LL * 10000000LL));
}

}  // namespace torvak
