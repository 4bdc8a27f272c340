// What the tray shows of one unit: the title of its submenu and the lines in it. Pure
// functions, so that every case is tested alone.
#pragma once

#include <optional>
#include <string>

#include "link/connection_status.h"
#include "link/import_outcome.h"
#include "shell/wall_clock.h"

namespace torvak {

// One unit of the settings, as the tray lists it.
struct TrayUnit {
  // Its API key; for a key this Windows user cannot unprotect, the key as stored.
  std::string id;
  std::string name;  // as the settings hold it
  bool enabled = false;
  bool usable = true;  // false: a key this Windows user cannot unprotect, never connected
  bool operator==(const TrayUnit&) const = default;
};

struct UnitView {
  std::string label;       // the unit's name, or what stands for it
  std::string title;       // the submenu's: the coloured state and the label
  std::string state;       // and since when
  std::string error;       // the last error, or that there is none
  std::string lastImport;  // the last import or failure, or that there was none
  bool paused = false;     // the unit offers to be resumed rather than paused
  bool operator==(const UnitView&) const = default;
};

// The service's name for the unit, else the one in the settings, else the key's last four
// characters (never more of it).
std::string unitLabel(const TrayUnit& unit, const ConnectionStatus* status);

// `status` is the unit's connection, when it has one. `lastImport` is the latest the tray has
// seen for the unit, which outlives a connection. `now` decides whether a moment is today.
UnitView unitViewFor(const TrayUnit& unit, const ConnectionStatus* status,
                     const std::optional<ImportOutcome>& lastImport, const LocalTime& now);

// The view as one line of text: "<title> | <state> | <error> | <last import>".
std::string unitViewLine(const UnitView& view);

// A text from others (a unit name, an error) fit for a menu line, the tooltip or a
// notification: escaped as printableLine escapes it (control characters, the bidirectional
// controls, the line and paragraph separators), and cut with "…" after `limit` characters.
std::string shownText(std::string_view text, std::size_t limit);

}  // namespace torvak
