/*
 * Answers two questions about message text: which value a header name has, by scanning in order,
 * and whether text is a token.
 */
#include "net/http_message.h"

#include "common/json_text.h"

namespace torvak {

// The pointer leads into the caller's list, so it dangles once that list changes.
const std::string* findHeader(std::span<const HttpHeader> headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (equalFoldAscii(header.name, name)) return &header.value;
  }
  return nullptr;
}

bool isHttpToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace torvak
