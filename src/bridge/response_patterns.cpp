#include "bridge/response_patterns.h"

#include <algorithm>
#include <vector>

#include "bridge/response_text.h"

// Why the scans below give the leftmost match of their patterns: a match that starts at a tag
// can only use the run of characters up to the next '>' for each [^>]* (the "region"), and the
// greedy [^>]* tries the last usable literal in that region first. If no match starts at the
// first tag of a region, none starts at a later tag in the same region either (its candidates
// are a subset), so the scan continues after the region and stays linear.

namespace torvak {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kItemTag = "<rsp:responsePackItem";
constexpr std::string_view kPackTag = "<rsp:responsePack";
constexpr std::size_t kErrorStateLength = 13;  // state="error"
constexpr std::size_t kStateLength = 7;        // state="
constexpr std::size_t kNoteLength = 6;         // note="

struct Region {
  std::size_t begin;  // just after the tag name
  std::size_t end;    // the next '>', or the end of the text
};

Region regionAfter(const ResponseText& text, std::size_t tagEnd) {
  std::size_t greater = text.nextGreater(tagEnd);
  return {tagEnd, greater == npos ? text.text().size() : greater};
}

// Positions of a literal of `length` that lie wholly inside the region, last first.
std::vector<std::size_t> inRegionLastFirst(const std::vector<std::size_t>& positions,
                                           Region region, std::size_t length) {
  auto first = std::lower_bound(positions.begin(), positions.end(), region.begin);
  std::vector<std::size_t> found;
  for (auto it = first; it != positions.end() && *it + length <= region.end; ++it) {
    found.push_back(*it);
  }
  std::reverse(found.begin(), found.end());
  return found;
}

// Runs `matchInRegion` for the region after each tag, skipping tags inside a failed region.
template <typename MatchInRegion>
std::optional<std::string_view> scanTags(const ResponseText& text, std::string_view tag,
                                         MatchInRegion matchInRegion) {
  std::string_view whole = text.text();
  for (std::size_t start = whole.find(tag); start != npos;) {
    Region region = regionAfter(text, start + tag.size());
    if (auto capture = matchInRegion(region)) return capture;
    start = whole.find(tag, region.end);
  }
  return std::nullopt;
}

// The text of an attribute value opened just before `valueStart`: up to the next quote.
std::optional<std::string_view> quotedFrom(const ResponseText& text, std::size_t valueStart,
                                           bool allowEmpty) {
  std::size_t quote = text.nextQuote(valueStart);
  if (quote == npos || (!allowEmpty && quote == valueStart)) return std::nullopt;
  return text.text().substr(valueStart, quote - valueStart);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t digitsEnd(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isDigit(text[pos])) ++pos;
  return pos;
}

// open([^<]+)close, or open(\d+)close when `digitsOnly`.
std::optional<std::string_view> findElement(std::string_view text, std::string_view open,
                                            std::string_view close, bool digitsOnly) {
  for (std::size_t start = text.find(open); start != npos;) {
    std::size_t begin = start + open.size();
    std::size_t end = digitsOnly ? digitsEnd(text, begin) : text.find('<', begin);
    if (end == npos) return std::nullopt;  // no '<' left, so no later element either
    if (end > begin && text.substr(end).starts_with(close)) return text.substr(begin, end - begin);
    start = text.find(open, std::max(end, start + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> findItemErrorNoteAfterState(const ResponseText& text) {
  return scanTags(text, kItemTag, [&](Region region) -> std::optional<std::string_view> {
    std::vector<std::size_t> notes = inRegionLastFirst(text.notes(), region, kNoteLength);
    for (std::size_t state : inRegionLastFirst(text.errorStates(), region, kErrorStateLength)) {
      for (std::size_t note : notes) {
        if (note < state + kErrorStateLength) break;
        if (auto capture = quotedFrom(text, note + kNoteLength, true)) return capture;
      }
    }
    return std::nullopt;
  });
}

std::optional<std::string_view> findItemErrorNoteBeforeState(const ResponseText& text) {
  std::size_t size = text.text().size();
  return scanTags(text, kItemTag, [&](Region region) -> std::optional<std::string_view> {
    for (std::size_t note : inRegionLastFirst(text.notes(), region, kNoteLength)) {
      std::size_t valueStart = note + kNoteLength;
      std::size_t quote = text.nextQuote(valueStart);
      if (quote == npos) continue;
      // After the closing quote, [^>]* runs to the next '>' and must reach state="error".
      std::size_t greater = text.nextGreater(quote + 1);
      std::size_t limit = greater == npos ? size : greater;
      std::size_t state = ResponseText::nextIn(text.errorStates(), quote + 1);
      if (state != npos && state + kErrorStateLength <= limit) {
        return text.text().substr(valueStart, quote - valueStart);
      }
    }
    return std::nullopt;
  });
}

std::optional<std::string_view> findPackState(const ResponseText& text) {
  return scanTags(text, kPackTag, [&](Region region) -> std::optional<std::string_view> {
    for (std::size_t state : inRegionLastFirst(text.states(), region, kStateLength)) {
      if (auto capture = quotedFrom(text, state + kStateLength, false)) return capture;
    }
    return std::nullopt;
  });
}

std::optional<std::string_view> findImportedCount(std::string_view text) {
  constexpr std::string_view kImported = "imported=\"";
  for (std::size_t start = text.find(kImported); start != npos;
       start = text.find(kImported, start + 1)) {
    std::size_t begin = start + kImported.size();
    std::size_t end = digitsEnd(text, begin);
    if (end > begin && end < text.size() && text[end] == '"') return text.substr(begin, end - begin);
  }
  return std::nullopt;
}

std::optional<std::string_view> findDocumentNumber(std::string_view text) {
  return findElement(text, "<rdc:number>", "</rdc:number>", false);
}

std::optional<std::string_view> findRecordId(std::string_view text) {
  return findElement(text, "<rdc:id>", "</rdc:id>", true);
}

std::optional<std::string_view> findImportNote(std::string_view text) {
  return findElement(text, "<rdc:note>", "</rdc:note>", false);
}

}  // namespace torvak
