// Points in time for deadlines: monotonic, so that a change of the wall clock changes no wait.
#pragma once

#include <chrono>

namespace torvak {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Milliseconds = std::chrono::milliseconds;

// A deadline that never passes.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

inline TimePoint deadlineAfter(Clock::duration timeout) {
  return Clock::now() + timeout;
}

// Whole milliseconds left until `deadline`, rounded up, for poll-style waits: -1 for no
// deadline, 0 once it has passed, at most 2^30 (about 12 days).
inline int millisecondsUntil(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  constexpr long long kLongest = 1LL << 31 >> 1;
  return static_cast<int>(left < kLongest ? left : kLongest);
}

}  // namespace torvak
