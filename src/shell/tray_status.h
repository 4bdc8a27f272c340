// What the tray shows for the connections: a pure function, so every case is tested alone.
#pragma once

#include <string>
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

}  // namespace torvak
