#include "shell/tray_status.h"

#include "common/app_info.h"

namespace torvak {

namespace {

constexpr std::string_view kNoUnits = "Žádné jednotky";
constexpr std::string_view kGreenMark = "\U0001F7E2 ";
constexpr std::string_view kRedMark = "\U0001F534 ";

std::string unitsConnected(int connected, int total) {
  return std::to_string(connected) + "/" + std::to_string(total) + " jednotek";
}

std::string tooltipTail(int connected, int total, const std::vector<ConnectionStatus>& statuses,
                        TrayColour& colour) {
  if (connected == total) {
    colour = TrayColour::Green;
    if (total == 1 && !statuses.empty()) return "Připojeno: " + statuses.front().UnitName;
    return "Připojeno: " + unitsConnected(connected, total);
  }
  if (connected <= 0) {
    colour = TrayColour::Red;
    return "Odpojeno";
  }
  colour = TrayColour::Orange;
  return "Připojeno: " + unitsConnected(connected, total);
}

std::string statusLine(int connected, int total, const std::vector<ConnectionStatus>& statuses) {
  if (statuses.size() != 1) return unitsConnected(connected, total) + " připojeno";
  const ConnectionStatus& unit = statuses.front();
  std::string label = unit.UnitName.empty() ? "Připojování..." : unit.UnitName;
  if (unit.Connected) return std::string(kGreenMark) + label;
  return std::string(kRedMark) + (unit.Error.empty() ? label : unit.Error);
}

}  // namespace

TrayView trayViewFor(int connected, int total, const std::vector<ConnectionStatus>& statuses) {
  std::string prefix = std::string(AppName) + " - ";
  if (total == 0) return {TrayColour::Red, prefix + std::string(kNoUnits), std::string(kNoUnits)};
  TrayView view;
  view.tooltip = prefix + tooltipTail(connected, total, statuses, view.colour);
  view.statusLine = statusLine(connected, total, statuses);
  return view;
}

}  // namespace torvak
