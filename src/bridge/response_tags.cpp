// The readers that take start tags as XML reads them (either quotes, blanks around '=', '>'
// inside a value): the pack's note, and an item in error whatever else its tag holds.
#include <algorithm>

#include "bridge/response_patterns.h"
#include "bridge/response_text.h"
#include "common/json_text.h"

namespace torvak {

namespace {

constexpr std::size_t npos = std::string_view::npos;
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
