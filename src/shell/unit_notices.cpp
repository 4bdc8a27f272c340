/*
 * Follows each unit from one look to the next and turns changes into notices. For each unit,
 * observe has follow update the state and propose notices, then has allowed drop those that are
 * unwanted or too soon after the last of their kind. The state moves on even when a notice is
 * dropped, so it is not proposed again at the next look. What follow leaves in downSince is what
 * nextDue reads.
 */
#include "shell/unit_notices.h"

#include "shell/unit_view.h"
#include "shell/wall_clock.h"

namespace torvak {

namespace {

constexpr std::size_t kErrorLimit = 160;  // a notification holds 256 UTF-16 units in all

std::string errorAfter(std::string_view error, std::string_view before) {
  return error.empty() ? "" : std::string(before) + shownText(error, kErrorLimit);
}

std::string documentOf(const ImportOutcome& outcome) {
  if (!outcome.DocumentNumber.empty()) return "doklad " + shownText(outcome.DocumentNumber, 40);
  if (!outcome.RequestID.empty()) return "požadavek " + shownText(outcome.RequestID, 40);
  return "doklad";
}

}  // namespace

Notice refusedNotice(std::string_view label, std::string_view error) {
  return {NoticeKind::Refused, "Jednotka odmítnuta",
          "Služba odmítla API klíč jednotky " + std::string(label) +
              (error.empty() ? "." : ":\n" + shownText(error, kErrorLimit))};
}

Notice disconnectedNotice(std::string_view label, WallTime since, WallTime now,
                          std::string_view error) {
  return {NoticeKind::Disconnected, "Jednotka odpojena",
          "Jednotka " + std::string(label) + " je odpojena od " + momentText(since, now) + "." +
              errorAfter(error, "\n")};
}

Notice backNotice(std::string_view label) {
  return {NoticeKind::Back, "Jednotka opět připojena",
          "Jednotka " + std::string(label) + " je opět připojena."};
}

Notice importFailedNotice(std::string_view label, const ImportOutcome& outcome) {
  return {NoticeKind::ImportFailed, "Import dokladu selhal",
          "Jednotka " + std::string(label) + ", " + documentOf(outcome) + ":" +
              errorAfter(outcome.Error, "\n")};
}

std::vector<Notice> UnitNotices::observe(const std::vector<UnitSighting>& units, WallTime now,
                                         bool show) {
  std::vector<Notice> notices;
  std::map<std::string, Followed> seen;
  for (const UnitSighting& unit : units) {
    // Works on a copy; the finished states go to `seen`, which replaces `units_` at the end.
    Followed state = units_.contains(unit.id) ? units_[unit.id] : Followed{};
    std::size_t before = notices.size();
    follow(unit, state, now, notices);
    // Each kind counts against the limit only when it is told.
    for (std::size_t i = before; i < notices.size();) {
      if (allowed(state, notices[i].kind, now, show)) {
        ++i;
      } else {
        // The index stays, as the next notice slides into this place.
        notices.erase(notices.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    seen[unit.id] = std::move(state);
  }
  units_ = std::move(seen);  // a removed unit is forgotten
  return notices;
}

void UnitNotices::follow(const UnitSighting& unit, Followed& state, WallTime now,
                         std::vector<Notice>& notices) {
  const std::optional<ConnectionStatus>& status = unit.status;
  if (unit.paused || !status) {  // paused on purpose: nothing to tell, now or on its return
    // The import sequence and the times of earlier notices are kept, so pausing and resuming
    // neither repeats an old import failure nor resets the limit.
    state.refused = state.toldDown = false;
    state.downSince.reset();
    return;
  }
  // Comes before the connection checks, which return early. The sequence makes an import count
  // once, however many looks show it; a success moves it on too, silently.
  if (status->LastImport && status->LastImport->Sequence > state.importsSeen) {
    state.importsSeen = status->LastImport->Sequence;
    if (!status->LastImport->Success) {
      notices.push_back(importFailedNotice(unit.label, *status->LastImport));
    }
  }
  if (status->Connected) {
    // A drop too short to be told of ends without a word.
    if (state.toldDown) notices.push_back(backNotice(unit.label));
    state.refused = state.toldDown = false;
    state.downSince.reset();
    return;
  }
  // Told only on the change to refused, not at each look while it lasts. Setting toldDown also
  // keeps the disconnected notice from following for the same outage.
  if (status->Refused && !state.refused) {
    notices.push_back(refusedNotice(unit.label, status->Error));
    state.toldDown = true;
  }
  state.refused = status->Refused;
  if (state.toldDown) {
    state.downSince.reset();
  } else if (now - status->Since >= timings_.disconnected) {
    notices.push_back(disconnectedNotice(unit.label, status->Since, now, status->Error));
    state.toldDown = true;
    state.downSince.reset();
  } else {
    state.downSince = status->Since;
  }
}

bool UnitNotices::allowed(Followed& state, NoticeKind kind, WallTime now, bool show) {
  // Before the time is noted, so that notices held back do not use up the limit.
  if (!show) return false;
  auto told = state.told.find(kind);
  // With the default ten minutes, a notice told at 12:00 blocks its kind until 12:10. One blocked
  // at 12:09 leaves the noted time alone and so does not prolong the wait.
  if (told != state.told.end() && now - told->second < timings_.repeat) return false;
  state.told[kind] = now;
  return true;
}

std::optional<WallTime> UnitNotices::nextDue() const {
  std::optional<WallTime> due;
  for (const auto& [id, state] : units_) {
    if (!state.downSince) continue;
    WallTime at =
        *state.downSince + std::chrono::duration_cast<WallTime::duration>(timings_.disconnected);
    // The earliest wins: units down since 12:00 and 12:01 give 12:02 by default.
    if (!due || at < *due) due = at;
  }
  return due;
}

}  // namespace torvak
