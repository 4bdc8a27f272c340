// What the tray shows for the connections: a pure function, so every case is tested alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "link/connection_status.h"

namespace torvak {

enum class TrayColour { Red, Orange, Green };

struct TrayView {
  TrayColour colour = TrayColour::Red;
  std::string tooltip;
  std::string statusLine;
  bool operator==(const TrayView&) const = default;
};

// The counts are taken as given, not recounted from `statuses` (the tray counts the same
// statuses it passes).
TrayView trayViewFor(int connected, int total, const std::vector<ConnectionStatus>& statuses);

// The status line while a change of the settings is not saved: `statusLine` followed by that
// news and the failed save's reason in the system's words (`failure`, a save's error text,
// "<call> <path>: <the system's message>"). `statusLine` as it is for an empty `failure`.
std::string withUnsavedSettings(std::string statusLine, std::string_view failure);

}  // namespace torvak
