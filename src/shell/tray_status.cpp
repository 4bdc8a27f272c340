#include "shell/tray_status.h"

#include "common/app_info.h"
#include "shell/unit_view.h"

namespace torvak {

namespace {

constexpr std::string_view kNoUnits = "Žádné jednotky";
constexpr std::string_view kGreenMark = "\U0001F7E2 ";
constexpr std::string_view kRedMark = "\U0001F534 ";
// A unit's name and error come from others: escaped like every text of theirs the tray shows,
// and cut so that a long one neither widens the menu absurdly nor fills the tooltip (at most
// 127 UTF-16 units on Windows) on its own.
constexpr std::size_t kPeerTextLimit = 100;

std::string unitsConnected(int connected, int total) {
  return std::to_string(connected) + "/" + std::to_string(total) + " jednotek";
}

TrayColour colourFor(int connected, int total) {
  if (connected == total) return TrayColour::Green;
  if (connected <= 0) return TrayColour::Red;
  return TrayColour::Orange;
}

// The tooltip after the program's name.
std::string connectionSummary(int connected, int total,
                              const std::vector<ConnectionStatus>& statuses) {
  if (connected <= 0 && total > 0) return "Odpojeno";
  if (connected == total && total == 1 && !statuses.empty()) {
    return "Připojeno: " + shownText(statuses.front().UnitName, kPeerTextLimit);
  }
  return "Připojeno: " + unitsConnected(connected, total);
}

std::string statusLine(int connected, int total, const std::vector<ConnectionStatus>& statuses) {
  if (statuses.size() != 1) return unitsConnected(connected, total) + " připojeno";
  const ConnectionStatus& unit = statuses.front();
  std::string label =
      unit.UnitName.empty() ? "Připojování..." : shownText(unit.UnitName, kPeerTextLimit);
  if (unit.Connected) return std::string(kGreenMark) + label;
  return std::string(kRedMark) +
         (unit.Error.empty() ? label : shownText(unit.Error, kPeerTextLimit));
}

}  // namespace

// Says only what holds for every reason: the change is kept in memory, not yet on disk, and
// the agent tries again; why, the system says.
std::string withUnsavedSettings(std::string statusLine, std::string_view failure) {
  if (failure.empty()) return statusLine;
  std::size_t colon = failure.rfind(": ");
  std::string_view reason = colon == std::string_view::npos ? failure : failure.substr(colon + 2);
  return statusLine +
         " – Změny nastavení zatím nejsou uloženy (agent to zkusí znovu): " + std::string(reason);
}

TrayView trayViewFor(int connected, int total, const std::vector<ConnectionStatus>& statuses) {
  std::string prefix = std::string(AppName) + " - ";
  if (total == 0) return {TrayColour::Red, prefix + std::string(kNoUnits), std::string(kNoUnits)};
  return {colourFor(connected, total), prefix + connectionSummary(connected, total, statuses),
          statusLine(connected, total, statuses)};
}

}  // namespace torvak
