/*
 * Searches text for literals and walks the attributes of start tags, returning positions and views
 * into the caller's text without copying it. findStartTag turns a literal match into the position
 * after a tag's name; TagAttributes starts there, and each next() moves pos_ past one attribute.
 * ended() and selfClosing() look at pos_, so they tell about the tag's end only once next() has
 * returned nothing.
 */
#include "bridge/response_text.h"

#include <algorithm>
#include <cstring>

namespace torvak {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool endsName(char c) {
  return isXmlSpace(c) || c == '=' || c == '>' || c == '/';
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isXmlSpace(text[pos])) ++pos;
  return pos;
}

}  // namespace

std::size_t Literal::findIn(std::string_view haystack, std::size_t begin, std::size_t end) const {
  end = std::min(end, haystack.size());
  std::size_t length = text_.size();
  // Testing begin > end first keeps the unsigned subtraction from wrapping.
  if (begin > end || end - begin < length) return npos;
  const char* data = haystack.data();
  char last = text_[length - 1];
  // With "abc", a window ending in 'b' moves on by 1, one ending in 'a' by 2, and one ending in
  // 'x' by 3.
  for (std::size_t at = begin; at <= end - length;
       at += forward_[static_cast<unsigned char>(data[at + length - 1])]) {
    if (data[at + length - 1] == last && std::memcmp(data + at, text_.data(), length - 1) == 0) {
      return at;
    }
  }
  return npos;
}

std::size_t Literal::findLastIn(std::string_view haystack, std::size_t begin,
                                std::size_t end) const {
  end = std::min(end, haystack.size());
  std::size_t length = text_.size();
  if (begin > end || end - begin < length) return npos;
  const char* data = haystack.data();
  char first = text_[0];
  for (std::size_t at = end - length;; at -= backward_[static_cast<unsigned char>(data[at])]) {
    if (data[at] == first && std::memcmp(data + at + 1, text_.data() + 1, length - 1) == 0) {
      return at;
    }
    // Checked before the step back, which would otherwise pass begin or wrap below zero.
    if (at - begin < backward_[static_cast<unsigned char>(data[at])]) return npos;
  }
}

std::size_t findStartTag(std::string_view text, const Literal& open, std::size_t from) {
  for (std::size_t start = open.find(text, from); start != npos;
       start = open.find(text, start + 1)) {
    std::size_t afterName = start + open.size();
    // endsName also accepts '=', which can end an attribute's name but not a tag's.
    if (afterName < text.size() && endsName(text[afterName]) && text[afterName] != '=') {
      return afterName;
    }
  }
  return npos;
}

std::optional<TagAttribute> TagAttributes::next() {
  std::size_t pos = skipSpace(text_, pos_);
  // Stored before anything can fail, so a malformed attribute leaves pos_ at its first character
  // and further calls stop there too.
  pos_ = pos;
  if (pos >= text_.size() || text_[pos] == '>' || text_[pos] == '/') return std::nullopt;
  std::size_t nameEnd = pos;
  while (nameEnd < text_.size() && !endsName(text_[nameEnd])) ++nameEnd;
  std::size_t equals = skipSpace(text_, nameEnd);
  if (equals >= text_.size() || text_[equals] != '=') return std::nullopt;
  std::size_t open = skipSpace(text_, equals + 1);
  if (open >= text_.size() || (text_[open] != '"' && text_[open] != '\'')) return std::nullopt;
  std::size_t close = text_.find(text_[open], open + 1);
  if (close == npos) return std::nullopt;
  pos_ = close + 1;
  // For note="x" read from 0, nameEnd is 4, open 5 and close 7: the value is one character at 6,
  // and pos_ becomes 8.
  return TagAttribute{text_.substr(pos, nameEnd - pos), text_.substr(open + 1, close - open - 1)};
}

bool TagAttributes::ended() const {
  return pos_ < text_.size() && (text_[pos_] == '>' || text_.substr(pos_).starts_with("/>"));
}

bool TagAttributes::selfClosing() const {
  return text_.substr(pos_).starts_with("/>");
}

}  // namespace torvak
