#include "bridge/parse_response.h"

#include <charconv>
#include <cstdint>

#include "bridge/response_patterns.h"
#include "bridge/response_text.h"
#include "common/ascii.h"

namespace torvak {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Leading zeros allowed; a number too large for 64 bits counts as 0.
int64_t importedCount(std::string_view text) {
  std::optional<std::string_view> digits = findImportedCount(text);
  if (!digits) return 0;
  int64_t count = 0;
  auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), count);
  return error == std::errc() && end == digits->data() + digits->size() ? count : 0;
}

// The pack itself may be refused (e.g. a user not allowed to import XML): its reason is then
// only in the pack's note attribute.
std::string failureText(std::string_view text) {
  std::string_view note = findImportNote(text).value_or("");
  if (!note.empty()) return std::string(note);
  std::string packNote = unescapeNote(findPackNoteAttribute(text).value_or(""));
  if (!packNote.empty()) return packNote;
  return "Import se nezdařil";
}

}  // namespace

std::string unescapeNote(std::string_view note) {
  std::string text(note);
  replaceAll(text, "&#xA;", "\n");
  replaceAll(text, "&lt;", "<");
  replaceAll(text, "&gt;", ">");
  replaceAll(text, "&amp;", "&");
  return text;
}

MServerResult parseResponse(std::string_view text) {
  ResponseText scanned(text);
  if (auto note = findItemErrorNoteAfterState(scanned)) return failedResult(unescapeNote(*note));
  if (auto note = findItemErrorNoteBeforeState(scanned)) return failedResult(unescapeNote(*note));

  std::string state = lowerAscii(findPackState(scanned).value_or("unknown"));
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
