/*
 * Walks the attributes of the first rsp:responsePack start tag and returns the value of its first
 * note, or nullopt without such a tag or attribute.
 */
#include "bridge/response_patterns.h"
#include "bridge/response_text.h"

namespace torvak {

std::optional<std::string_view> findPackNoteAttribute(std::string_view text) {
  std::size_t afterName = findStartTag(text, "rsp:responsePack", 0);
  if (afterName == std::string_view::npos) return std::nullopt;
  TagAttributes attributes(text, afterName);
  while (std::optional<TagAttribute> attribute = attributes.next()) {
    if (attribute->name == "note") return attribute->value;
  }
  return std::nullopt;
}

}  // namespace torvak
