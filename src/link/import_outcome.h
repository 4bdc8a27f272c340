// What became of the latest document a unit imported, for the tray to show and to tell of.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace torvak {

// Wall-clock time: the user reads it as a time of day.
using WallTime = std::chrono::system_clock::time_point;

struct ImportOutcome {
  WallTime At{};
  bool Success = false;
  std::string DocumentNumber{};  // as the mServer gave it, when it gave one
  std::string Error{};           // the failure's text, for a failure
  std::string RequestID{};
  // Grows with every import of the process, across units and their clients: a newer outcome
  // has a greater number.
  uint64_t Sequence = 0;
};

}  // namespace torvak
