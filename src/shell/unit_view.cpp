/*
 * Builds the texts a unit's submenu shows from its settings, its connection if it has one, and its
 * last import. unitViewFor puts them together from one helper per line, all given the same `now`.
 * Text from outside goes through shownText, which escapes and shortens it.
 */
#include "shell/unit_view.h"

#include "common/app_info.h"
#include "common/printable.h"
#include "common/utf.h"
#include "shell/wall_clock.h"

namespace torvak {

namespace {

constexpr std::string_view kGreenMark = "\U0001F7E2 ";
constexpr std::string_view kRedMark = "\U0001F534 ";
constexpr std::string_view kWhiteMark = "\u26AA ";  // paused: neither up nor failing
// Menus grow as wide as their longest line; a peer's long text must not make one absurd.
constexpr std::size_t kLineLimit = 100;
constexpr std::size_t kLabelLimit = 60;

// The first case that holds wins: an unreadable key comes before a pause, and a pause before
// whatever the connection still reports. The two settings checks and the missing connection come
// first because the rest reads `status`.
std::string stateLine(const TrayUnit& unit, const ConnectionStatus* status, const LocalTime& now) {
  if (!unit.usable) return "API klíč nelze v tomto účtu Windows přečíst";
  if (!unit.enabled) return "Pozastaveno";
  if (status == nullptr) return "Nepřipojeno";
  std::string since = " od " + momentText(toLocalTime(status->Since), now);
  if (status->Connected) return "Připojeno" + since;
  if (status->Refused) return "Odmítnuto službou" + since;
  // Down with no error yet means the connection is still being made.
  if (status->Error.empty()) return "Připojování" + since;
  return "Odpojeno" + since;
}

std::string errorLine(const TrayUnit& unit, const ConnectionStatus* status) {
  if (!unit.enabled || status == nullptr || status->Error.empty()) return "Bez chyby";
  // The prefix is joined first, so the limit holds for the whole line and not just the error.
  return shownText("Chyba: " + status->Error, kLineLimit);
}

std::string importLine(const std::optional<ImportOutcome>& outcome, const LocalTime& now) {
  if (!outcome) return "Zatím žádný import";
  std::string when = momentText(toLocalTime(outcome->At), now);
  if (!outcome->Success) {
    // The time stands ahead of the error, whose length is not known.
    return shownText("Poslední import selhal: " + when + ", " + outcome->Error, kLineLimit);
  }
  if (outcome->DocumentNumber.empty()) return "Poslední import: " + when;
  return shownText("Poslední import: " + when + ", doklad " + outcome->DocumentNumber, kLineLimit);
}

std::string_view markOf(const TrayUnit& unit, const ConnectionStatus* status) {
  // White needs a readable key; a paused unit whose key cannot be read stays red, in step with its
  // state line.
  if (unit.usable && !unit.enabled) return kWhiteMark;
  return status != nullptr && status->Connected && unit.enabled ? kGreenMark : kRedMark;
}

}  // namespace

std::string shownText(std::string_view text, std::size_t limit) {
  // Escaped before it is cut: the other way round, whatever the escaping adds could exceed the
  // limit.
  return cutCharacters(printableLine(text), limit);
}

// Prefers the name the service gave, then the one in the settings. With neither, a readable key is
// told apart by its tail alone, so the label does not spell out the id.
std::string unitLabel(const TrayUnit& unit, const ConnectionStatus* status) {
  if (status != nullptr && !status->UnitName.empty()) {
    return shownText(status->UnitName, kLabelLimit);
  }
  if (!unit.name.empty()) return shownText(unit.name, kLabelLimit);
  if (!unit.usable) return "API klíč nelze přečíst";
  return "…" + keyTail(unit.id);
}

// The import comes apart from `status`, so its line can be filled even for a unit with no
// connection, such as a paused one.
UnitView unitViewFor(const TrayUnit& unit, const ConnectionStatus* status,
                     const std::optional<ImportOutcome>& lastImport, const LocalTime& now) {
  UnitView view;
  view.label = unitLabel(unit, status);
  // Needs the label set above.
  view.title = std::string(markOf(unit, status)) + view.label;
  view.state = stateLine(unit, status, now);
  view.error = errorLine(unit, status);
  view.lastImport = importLine(lastImport, now);
  view.paused = !unit.enabled;
  return view;
}

std::string unitViewLine(const UnitView& view) {
  return view.title + " | " + view.state + " | " + view.error + " | " + view.lastImport;
}

}  // namespace torvak
