/*
 * Times the retries of a failed save: a failure sets the due time, taking it doubles the next
 * wait, a success resets both.
 */
#include "settings/config_retry.h"

#include <algorithm>
#include <utility>

namespace torvak {

void SaveRetrySchedule::setTimings(SaveRetryTimings timings) {
  timings_ = timings;
  Clock::duration longest = std::max(timings_.first, timings_.longest);
  wait_ = unsaved_ ? std::clamp(wait_, timings_.first, longest) : timings_.first;
}

void SaveRetrySchedule::failed(TimePoint now, Error error) {
  unsaved_ = std::move(error);
  // A further failure keeps the time already set.
  if (!due_) due_ = now + wait_;
}

void SaveRetrySchedule::saved() {
  unsaved_.reset();
  due_.reset();
  wait_ = timings_.first;
}

bool SaveRetrySchedule::takeDue(TimePoint now) {
  if (!due_ || now < *due_) return false;
  due_.reset();
  // With first 5 s and longest 30 s, the waits run 5, 10, 20, 30, 30.
  wait_ = std::min(wait_ * 2, std::max(timings_.first, timings_.longest));
  return true;
}

}  // namespace torvak
