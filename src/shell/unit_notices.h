// What the tray tells the user in notifications, unasked: a unit refused by the service, a
// unit disconnected for a while, a unit back after that, a failed import. At most one
// notification per unit and kind within `repeat`, so that a unit that keeps failing does not
// bury the user in them. Pure logic over what the tray sees at each refresh; not thread-safe
// (the tray calls it under its lock).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/deadline.h"
#include "link/connection_status.h"

namespace torvak {

struct NoticeTimings {
  Clock::duration disconnected = std::chrono::minutes(2);  // down this long: the user is told
  Clock::duration repeat = std::chrono::minutes(10);       // per unit and kind, at most one
};

enum class NoticeKind { Refused, Disconnected, Back, ImportFailed };

struct Notice {
  NoticeKind kind = NoticeKind::Refused;
  std::string title;
  std::string text;
  bool operator==(const Notice&) const = default;
};

// One unit as the tray saw it at a refresh.
struct UnitSighting {
  std::string id;
  std::string label;  // as the menu shows it
  bool paused = false;
  std::optional<ConnectionStatus> status{};  // its connection, when it has one
};

class UnitNotices {
 public:
  explicit UnitNotices(NoticeTimings timings = {}) : timings_(timings) {}

  // What to tell since the last look. With `show` false (the user does not want notifications)
  // the units are followed all the same, but nothing is told, nor counted against the limit.
  std::vector<Notice> observe(const std::vector<UnitSighting>& units, WallTime now, bool show);

  // When a unit seen down will have been down long enough to be told of, with nothing else
  // happening in between; none when no unit waits for that.
  std::optional<WallTime> nextDue() const;

 private:
  struct Followed {
    bool refused = false;               // refused at the last look
    bool toldDown = false;              // down long enough, or refused: its return is worth telling
    std::optional<WallTime> downSince;  // while down and not yet told
    uint64_t importsSeen = 0;           // the Sequence of the latest import looked at
    std::map<NoticeKind, WallTime> told;
  };

  void follow(const UnitSighting& unit, Followed& state, WallTime now,
              std::vector<Notice>& notices);
  bool allowed(Followed& state, NoticeKind kind, WallTime now, bool show);

  const NoticeTimings timings_;
  std::map<std::string, Followed> units_;
};

// The texts, for the tests and the tray's line on standard error.
Notice refusedNotice(std::string_view label, std::string_view error);
Notice disconnectedNotice(std::string_view label, WallTime since, WallTime now,
                          std::string_view error);
Notice backNotice(std::string_view label);
Notice importFailedNotice(std::string_view label, const ImportOutcome& outcome);

}  // namespace torvak
