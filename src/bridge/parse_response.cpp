#include "bridge/parse_response.h"

#include <charconv>
#include <cstdint>

#include "bridge/response_patterns.h"
#include "common/ascii.h"

namespace torvak {

namespace {

// Into a new string: replacing in place would move the rest of a long note at every match.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t pos = text.find(from); pos != std::string_view::npos;
       pos = text.find(from, pos + from.size())) {
    out.append(text.substr(copied, pos - copied)).append(to);
    copied = pos + from.size();
  }
  out.append(text.substr(copied));
  return out;
}

// Leading zeros allowed; a number too large for 64 bits counts as 0.
int64_t importedCount(std::string_view text) {
  std::optional<std::string_view> digits = findImportedCount(text);
  if (!digits) return 0;
  int64_t count = 0;
  auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), count);
  return error == std::errc() && end == digits->data() + digits->size() ? count : 0;
}

std::string packNoteOr(std::string_view text, std::string_view fallback) {
  std::string packNote = unescapeNote(findPackNoteAttribute(text).value_or(""));
  return packNote.empty() ? std::string(fallback) : packNote;
}

// The pack itself may be refused (e.g. a user not allowed to import XML): its reason is then
// only in the pack's note attribute.
std::string failureText(std::string_view text) {
  std::string_view note = findImportNote(text).value_or("");
  if (!note.empty()) return std::string(note);
  return packNoteOr(text, "Import se nezdařil");
}

// An item in error whose note no pattern found (it has none, or quotes it otherwise): the
// reason POHODA gave inside the item (rdc:importDetails), else the pack's.
std::string itemFailureText(const ItemInError& item, std::string_view text) {
  std::string note = unescapeNote(item.note.value_or(""));
  if (!note.empty()) return note;
  std::string_view detail = findImportNote(item.content).value_or("");
  if (!detail.empty()) return std::string(detail);
  return packNoteOr(text, "Import se nezdařil");
}

}  // namespace

std::string unescapeNote(std::string_view note) {
  std::string text = replaceAll(note, "&#xA;", "\n");
  text = replaceAll(text, "&lt;", "<");
  text = replaceAll(text, "&gt;", ">");
  return replaceAll(text, "&amp;", "&");
}

MServerResult parseResponse(std::string_view text) {
  if (auto note = findItemErrorNoteAfterState(text)) return failedResult(unescapeNote(*note));
  if (auto note = findItemErrorNoteBeforeState(text)) return failedResult(unescapeNote(*note));
  // POHODA may call a pack "ok" while an item of it failed.
  if (auto item = findItemInError(text)) return failedResult(itemFailureText(*item, text));

  std::string state = lowerAscii(findPackState(text).value_or("unknown"));
  bool success = state == "ok" || (state == "warning" && importedCount(text) > 0);
  if (!success) return failedResult(failureText(text));

  MServerResult result;
  result.Success = true;
  result.DocumentNumber = std::string(findDocumentNumber(text).value_or(""));
  result.PohodaID = std::string(findRecordId(text).value_or(""));
  result.Message = result.DocumentNumber.empty()
                       ? "Dokument úspěšně importován"
                       : "Dokument úspěšně importován jako " + result.DocumentNumber;
  return result;
}

}  // namespace torvak
