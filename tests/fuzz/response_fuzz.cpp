// Fuzz target of the mServer answer reader. Any text goes through parseResponse; nothing may
// crash, and the result must be one the service can be told: a success with its texts derived
// from what the answer holds, or a failure that carries nothing of a success. On texts short
// enough for std::regex (a backtracking engine, whose recursion grows with the text) every
// scanner must give the first capture of its expression's leftmost match, the tags read as XML
// reads them must agree with a reading by regular expressions, and the whole result must be the
// one built from those.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/parse_response.h"
#include "bridge/response_patterns.h"

namespace {

using namespace torvak;

// libstdc++'s regex recurses once or twice per character of a [^>]* run; its stack use stays
// well inside the default stack up to here, with AddressSanitizer's larger frames.
constexpr std::size_t kReferenceLimit = 4096;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "response_fuzz: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

std::optional<std::string> firstCapture(const std::regex& pattern, std::string_view text) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, pattern)) return std::nullopt;
  return match[1].str();
}

struct Patterns {
  std::regex itemErrorNoteAfterState{
      R"re(<rsp:responsePackItem[^>]*state="error"[^>]*note="([^"]*)")re"};
  std::regex itemErrorNoteBeforeState{
      R"re(<rsp:responsePackItem[^>]*note="([^"]*)"[^>]*state="error")re"};
  std::regex packState{R"re(<rsp:responsePack[^>]*state="([^"]+)")re"};
  std::regex importedCount{R"re(imported="(\d+)")re"};
  std::regex documentNumber{R"re(<rdc:number>([^<]+)</rdc:number>)re"};
  std::regex recordId{R"re(<rdc:id>(\d+)</rdc:id>)re"};
  std::regex importNote{R"re(<rdc:note>([^<]+)</rdc:note>)re"};
  // The pack's or an item's own start tag (a blank, '/' or '>' after its name), then one
  // attribute at a time, then the tag's end.
  std::regex packTag{R"re(<rsp:responsePack[ \t\r\n/>])re"};
  std::regex itemTag{R"re(<rsp:responsePackItem[ \t\r\n/>])re"};
  std::regex tagEnd{R"re([ \t\r\n]*(/?)>)re"};
  std::regex attribute{
      R"re([ \t\r\n]*([^ \t\r\n=>/]*)[ \t\r\n]*=[ \t\r\n]*(?:"([^"]*)"|'([^']*)'))re"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

using Match = std::match_results<std::string_view::const_iterator>;
using Attributes = std::vector<std::pair<std::string, std::string>>;

// The attributes of the start tag whose name ends just before `at`; `at` moves past them.
Attributes referenceAttributes(std::string_view::const_iterator& at, std::string_view text) {
  Attributes attributes;
  for (Match attribute; std::regex_search(at, text.end(), attribute, patterns().attribute,
                                          std::regex_constants::match_continuous);
       at = attribute[0].second) {
    attributes.emplace_back(attribute[1], attribute[2].matched ? attribute[2] : attribute[3]);
  }
  return attributes;
}

std::optional<std::string> referencePackNote(std::string_view text) {
  Match tag;
  if (!std::regex_search(text.begin(), text.end(), tag, patterns().packTag)) return std::nullopt;
  auto at = tag[0].second - 1;  // the character after the name
  for (const auto& [name, value] : referenceAttributes(at, text)) {
    if (name == "note") return value;
  }
  return std::nullopt;
}

bool isError(std::string state) {
  for (char& c : state) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return state == "error";
}

// The first item whose start tag says state="error": its note attribute and its content.
std::optional<std::pair<std::optional<std::string>, std::string>> referenceItemInError(
    std::string_view text) {
  auto at = text.begin();
  for (Match tag; std::regex_search(at, text.end(), tag, patterns().itemTag);) {
    at = tag[0].second - 1;
    std::optional<std::string> note;
    bool inError = false;
    for (const auto& [name, value] : referenceAttributes(at, text)) {
      if (name == "state") inError = isError(value);
      if (name == "note") note = value;
    }
    if (!inError) continue;
    Match end;
    std::string content;
    if (std::regex_search(at, text.end(), end, patterns().tagEnd,
                          std::regex_constants::match_continuous) &&
        end[1].length() == 0) {
      std::string_view rest = text.substr(static_cast<std::size_t>(end[0].second - text.begin()));
      Match next;
      std::size_t stop = rest.find("</rsp:responsePackItem");
      if (std::regex_search(rest.begin(), rest.end(), next, patterns().itemTag)) {
        stop = std::min(stop, static_cast<std::size_t>(next[0].first - rest.begin()));
      }
      content = rest.substr(0, stop);
    }
    return std::pair(note, content);
  }
  return std::nullopt;
}

// Every occurrence replaced, left to right, with the replacement never read again.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  while (!text.empty()) {
    if (text.starts_with(from)) {
      out += to;
      text.remove_prefix(from.size());
    } else {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

std::string referenceUnescape(std::string text) {
  text = replaced(text, "&#xA;", "\n");
  text = replaced(text, "&lt;", "<");
  text = replaced(text, "&gt;", ">");
  return replaced(text, "&amp;", "&");
}

int64_t referenceCount(const std::optional<std::string>& digits) {
  if (!digits) return 0;
  errno = 0;
  long long count = std::strtoll(digits->c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : count;
}

MServerResult referenceResult(std::string_view text) {
  const Patterns& p = patterns();
  if (auto note = firstCapture(p.itemErrorNoteAfterState, text)) {
    return failedResult(referenceUnescape(*note));
  }
  if (auto note = firstCapture(p.itemErrorNoteBeforeState, text)) {
    return failedResult(referenceUnescape(*note));
  }
  if (auto item = referenceItemInError(text)) {
    std::string note = referenceUnescape(item->first.value_or(""));
    if (note.empty()) note = firstCapture(p.importNote, item->second).value_or("");
    if (note.empty()) note = referenceUnescape(referencePackNote(text).value_or(""));
    return failedResult(note.empty() ? "Import se nezdařil" : note);
  }
  std::string state = firstCapture(p.packState, text).value_or("unknown");
  for (char& c : state) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  int64_t imported = referenceCount(firstCapture(p.importedCount, text));
  if (!(state == "ok" || (state == "warning" && imported > 0))) {
    if (auto note = firstCapture(p.importNote, text)) return failedResult(*note);
    std::string packNote = referenceUnescape(referencePackNote(text).value_or(""));
    return failedResult(packNote.empty() ? "Import se nezdařil" : packNote);
  }
  MServerResult result;
  result.Success = true;
  result.DocumentNumber = firstCapture(p.documentNumber, text).value_or("");
  result.PohodaID = firstCapture(p.recordId, text).value_or("");
  result.Message = "Dokument úspěšně importován";
  if (!result.DocumentNumber.empty()) result.Message += " jako " + result.DocumentNumber;
  return result;
}

bool sameResult(const MServerResult& a, const MServerResult& b) {
  return a.Success == b.Success && a.PohodaID == b.PohodaID &&
         a.DocumentNumber == b.DocumentNumber && a.Message == b.Message && a.Error == b.Error &&
         a.HTTPStatus == b.HTTPStatus && a.Server == b.Server && a.Status == b.Status;
}

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool holdsElement(std::string_view text, std::string_view name, const std::string& value) {
  return value.empty() || text.find("<" + std::string(name) + ">" + value + "</" +
                                    std::string(name) + ">") != std::string_view::npos;
}

// What must hold for any text, however long.
void checkShape(const MServerResult& result, std::string_view text) {
  if (result.HTTPStatus != 0 || !result.Server.empty() || !result.Status.empty()) {
    fail("a field that only the HTTP exchange or the status test sets", text);
  }
  if (!result.Success) {
    if (!result.PohodaID.empty() || !result.DocumentNumber.empty() || !result.Message.empty()) {
      fail("a failure that carries parts of a success", text);
    }
    return;
  }
  if (!result.Error.empty()) fail("a success with an error text", text);
  if (!allDigits(result.PohodaID) || !holdsElement(text, "rdc:id", result.PohodaID)) {
    fail("a record id that is not an rdc:id of the answer", text);
  }
  if (result.DocumentNumber.find('<') != std::string::npos ||
      !holdsElement(text, "rdc:number", result.DocumentNumber)) {
    fail("a document number that is not an rdc:number of the answer", text);
  }
  std::string message = "Dokument úspěšně importován";
  if (!result.DocumentNumber.empty()) message += " jako " + result.DocumentNumber;
  if (result.Message != message) fail("a success message that does not name the number", text);
}

void checkScanners(std::string_view text) {
  const Patterns& p = patterns();
  auto same = [&](std::optional<std::string_view> found, const std::regex& pattern,
                  const char* what) {
    std::optional<std::string> expected = firstCapture(pattern, text);
    if (found.has_value() != expected.has_value() || (found && *found != *expected)) {
      fail(what, text);
    }
  };
  same(findItemErrorNoteAfterState(text), p.itemErrorNoteAfterState, "R1 differs from regex");
  same(findItemErrorNoteBeforeState(text), p.itemErrorNoteBeforeState, "R2 differs from regex");
  same(findPackState(text), p.packState, "R3 differs from regex");
  same(findImportedCount(text), p.importedCount, "R4 differs from regex");
  same(findDocumentNumber(text), p.documentNumber, "R5 differs from regex");
  same(findRecordId(text), p.recordId, "R6 differs from regex");
  same(findImportNote(text), p.importNote, "R7 differs from regex");
  std::optional<std::string_view> packNote = findPackNoteAttribute(text);
  std::optional<std::string> expectedNote = referencePackNote(text);
  if (packNote.has_value() != expectedNote.has_value() ||
      (packNote && *packNote != *expectedNote)) {
    fail("the pack's note attribute differs from the reference", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  MServerResult result = parseResponse(text);
  checkShape(result, text);
  if (size <= kReferenceLimit) {
    checkScanners(text);
    if (!sameResult(result, referenceResult(text))) fail("result differs from the reference", text);
  }
  return 0;
}
