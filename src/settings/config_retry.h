// When a save of the settings that failed is tried again. Only the moments: the attempts
// themselves (each one saves the settings as they are then) are config.cpp's.
#pragma once

#include <chrono>
#include <optional>

#include "common/deadline.h"
#include "common/result.h"

namespace torvak {

// The first attempt comes `first` after the failure, each later one twice as long after the
// one before, at most `longest`.
struct SaveRetryTimings {
  Clock::duration first = std::chrono::seconds(1);
  Clock::duration longest = std::chrono::minutes(1);
};

// Not thread-safe: config.cpp guards it.
class SaveRetrySchedule {
 public:
  explicit SaveRetrySchedule(SaveRetryTimings timings = {}) : timings_(timings) {
    wait_ = timings_.first;
  }
  void setTimings(SaveRetryTimings timings);

  // A save of the latest record failed at `now`. An attempt falls due after the present wait,
  // unless one is due already: a failed save by another caller while an attempt waits neither
  // brings it forward nor puts it off.
  void failed(TimePoint now, Error error);
  // A save of the latest record succeeded: nothing is due, and a later failure starts again
  // from the first wait.
  void saved();

  // Takes the attempt due by `now`, and doubles the wait for the one after it; false when none
  // is due yet. The attempt's outcome is told to failed() or saved() like any save's.
  bool takeDue(TimePoint now);

  // When the next attempt falls due; none when no attempt waits.
  std::optional<TimePoint> due() const { return due_; }
  // Why the latest save failed, while a change is not saved; none once every change is.
  const std::optional<Error>& unsaved() const { return unsaved_; }

 private:
  SaveRetryTimings timings_;
  Clock::duration wait_;
  std::optional<TimePoint> due_;
  std::optional<Error> unsaved_;
};

}  // namespace torvak
