#include "bridge/response_patterns.h"

#include <algorithm>

#include "bridge/response_text.h"
#include "common/json_text.h"

// Why the scans below give the leftmost match of their patterns: a match that starts at a tag
// can only use the run of characters up to the next '>' for each [^>]* (the "region"), and the
// greedy [^>]* tries the last usable literal in that region first. If no match starts at the
// first tag of a region, none starts at a later tag in the same region either (its candidates
// are a subset), so the scan continues after the region. Within a region, the literals never
// overlap themselves or each other, and a note's value ends at the first quote after it: only
// the last note="..." of the whole answer can lack its closing quote, and the note before any
// note="..." closes at that one's own quote at the latest. So each region needs at most two
// candidates of each literal, and the whole scan stays linear.

namespace torvak {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr Literal kItemTag{"<rsp:responsePackItem"};
constexpr Literal kPackTag{"<rsp:responsePack"};
constexpr Literal kErrorState{"state=\"error\""};
constexpr Literal kState{"state=\""};
constexpr Literal kNote{"note=\""};

struct Region {
  std::size_t begin;  // just after the tag name, or after a closing quote
  std::size_t end;    // the next '>', or the end of the text
};

Region regionFrom(std::string_view text, std::size_t begin) {
  std::size_t greater = text.find('>', begin);
  return {begin, greater == npos ? text.size() : greater};
}

// Runs `matchInRegion` for the region after each tag, skipping tags inside a failed region.
template <typename MatchInRegion>
std::optional<std::string_view> scanTags(std::string_view text, const Literal& tag,
                                         MatchInRegion matchInRegion) {
  for (std::size_t start = tag.find(text); start != npos;) {
    Region region = regionFrom(text, start + tag.size());
    if (auto capture = matchInRegion(region)) return capture;
    start = tag.find(text, region.end);
  }
  return std::nullopt;
}

// An attribute value opened by the quote just before `valueStart`: up to the next quote.
std::optional<std::string_view> quotedFrom(std::string_view text, std::size_t valueStart) {
  std::size_t quote = text.find('"', valueStart);
  if (quote == npos) return std::nullopt;
  return text.substr(valueStart, quote - valueStart);
}

// The value of the last note in [begin, end) that has one, last first.
std::optional<std::string_view> lastClosedNote(std::string_view text, std::size_t begin,
                                               std::size_t end) {
  for (std::size_t note = kNote.findLastIn(text, begin, end); note != npos;
       note = kNote.findLastIn(text, begin, note)) {
    if (auto value = quotedFrom(text, note + kNote.size())) return value;
  }
  return std::nullopt;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t digitsEnd(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isDigit(text[pos])) ++pos;
  return pos;
}

// open([^<]+)close, or open(\d+)close when `digitsOnly`.
std::optional<std::string_view> findElement(std::string_view text, const Literal& open,
                                            std::string_view close, bool digitsOnly) {
  for (std::size_t start = open.find(text); start != npos;) {
    std::size_t begin = start + open.size();
    std::size_t end = digitsOnly ? digitsEnd(text, begin) : text.find('<', begin);
    if (end == npos) return std::nullopt;  // no '<' left, so no later element either
    if (end > begin && text.substr(end).starts_with(close)) return text.substr(begin, end - begin);
    start = open.find(text, std::max(end, start + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> findItemErrorNoteAfterState(std::string_view text) {
  return scanTags(text, kItemTag, [&](Region region) -> std::optional<std::string_view> {
    // Whichever state="error" the match uses, its note is the last one after the first.
    std::size_t state = kErrorState.findIn(text, region.begin, region.end);
    if (state == npos) return std::nullopt;
    return lastClosedNote(text, state + kErrorState.size(), region.end);
  });
}

std::optional<std::string_view> findItemErrorNoteBeforeState(std::string_view text) {
  return scanTags(text, kItemTag, [&](Region region) -> std::optional<std::string_view> {
    std::size_t last = kNote.findLastIn(text, region.begin, region.end);
    if (last == npos) return std::nullopt;
    // The last note's value may hold '>': its [^>]* then runs in the region after the value.
    if (auto value = quotedFrom(text, last + kNote.size())) {
      Region after = regionFrom(text, last + kNote.size() + value->size() + 1);
      if (kErrorState.findIn(text, after.begin, after.end) != npos) return value;
    }
    // An earlier note's value ends inside this region, and the last state="error" of the
    // region must follow it.
    std::size_t state = kErrorState.findLastIn(text, region.begin, region.end);
    if (state == npos) return std::nullopt;
    for (std::size_t note = kNote.findLastIn(text, region.begin, std::min(last, state));
         note != npos; note = kNote.findLastIn(text, region.begin, note)) {
      std::optional<std::string_view> value = quotedFrom(text, note + kNote.size());
      if (value && note + kNote.size() + value->size() < state) return value;
    }
    return std::nullopt;
  });
}

std::optional<std::string_view> findPackState(std::string_view text) {
  return scanTags(text, kPackTag, [&](Region region) -> std::optional<std::string_view> {
    for (std::size_t state = kState.findLastIn(text, region.begin, region.end); state != npos;
         state = kState.findLastIn(text, region.begin, state)) {
      std::optional<std::string_view> value = quotedFrom(text, state + kState.size());
      if (value && !value->empty()) return value;
    }
    return std::nullopt;
  });
}

std::optional<std::string_view> findImportedCount(std::string_view text) {
  constexpr Literal kImported{"imported=\""};
  for (std::size_t start = kImported.find(text); start != npos;
       start = kImported.find(text, start + 1)) {
    std::size_t begin = start + kImported.size();
    std::size_t end = digitsEnd(text, begin);
    if (end > begin && end < text.size() && text[end] == '"')
      return text.substr(begin, end - begin);
  }
  return std::nullopt;
}

std::optional<std::string_view> findDocumentNumber(std::string_view text) {
  constexpr Literal kOpen{"<rdc:number>"};
  return findElement(text, kOpen, "</rdc:number>", false);
}

std::optional<std::string_view> findRecordId(std::string_view text) {
  constexpr Literal kOpen{"<rdc:id>"};
  return findElement(text, kOpen, "</rdc:id>", true);
}

std::optional<std::string_view> findImportNote(std::string_view text) {
  constexpr Literal kOpen{"<rdc:note>"};
  return findElement(text, kOpen, "</rdc:note>", false);
}

// The readers that take start tags as XML reads them (either quotes, blanks around '=', '>'
// inside a value): the pack's note, and an item in error whatever else its tag holds.
namespace {

constexpr Literal kItemOpen{"<rsp:responsePackItem"};
constexpr Literal kItemClose{"</rsp:responsePackItem"};
constexpr Literal kPackOpen{"<rsp:responsePack"};

// Up to the item's end tag, or to the next item when that is missing.
std::string_view itemContent(std::string_view text, std::size_t begin) {
  std::size_t end = std::min(kItemClose.find(text, begin), text.size());
  std::size_t nextItem = findStartTag(text.substr(0, end), kItemOpen, begin);
  if (nextItem != npos) end = nextItem - kItemOpen.size();  // at its '<'
  return text.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string_view> findPackNoteAttribute(std::string_view text) {
  std::size_t afterName = findStartTag(text, kPackOpen, 0);
  if (afterName == npos) return std::nullopt;
  TagAttributes attributes(text, afterName);
  while (std::optional<TagAttribute> attribute = attributes.next()) {
    if (attribute->name == "note") return attribute->value;
  }
  return std::nullopt;
}

std::optional<ItemInError> findItemInError(std::string_view text) {
  for (std::size_t afterName = findStartTag(text, kItemOpen, 0); afterName != npos;) {
    TagAttributes attributes(text, afterName);
    ItemInError item;
    bool inError = false;
    while (std::optional<TagAttribute> attribute = attributes.next()) {
      if (attribute->name == "state") inError = equalFoldAscii(attribute->value, "error");
      if (attribute->name == "note") item.note = attribute->value;
    }
    if (inError) {
      if (attributes.ended() && !attributes.selfClosing()) {
        item.content = itemContent(text, attributes.pos() + 1);
      }
      return item;
    }
    // What lies inside an attribute value is no tag, so the next one is looked for after them.
    afterName = findStartTag(text, kItemOpen, attributes.pos());
  }
  return std::nullopt;
}

}  // namespace torvak
