#include "bridge/response_text.h"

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

std::size_t findIn(std::string_view text, std::string_view literal, std::size_t begin,
                   std::size_t end) {
  if (begin >= end || end > text.size()) return npos;
  std::size_t at = text.substr(begin, end - begin).find(literal);
  return at == npos ? npos : begin + at;
}

std::size_t findLastIn(std::string_view text, std::string_view literal, std::size_t begin,
                       std::size_t end) {
  if (begin >= end || end > text.size()) return npos;
  std::size_t at = text.substr(begin, end - begin).rfind(literal);
  return at == npos ? npos : begin + at;
}

std::size_t findStartTag(std::string_view text, std::string_view name, std::size_t from) {
  for (std::size_t start = text.find('<', from); start != npos; start = text.find('<', start + 1)) {
    std::size_t afterName = start + 1 + name.size();
    if (text.substr(start + 1).starts_with(name) && afterName < text.size() &&
        endsName(text[afterName]) && text[afterName] != '=') {
      return afterName;
    }
  }
  return npos;
}

std::optional<TagAttribute> TagAttributes::next() {
  std::size_t pos = skipSpace(text_, pos_);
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
  return TagAttribute{text_.substr(pos, nameEnd - pos), text_.substr(open + 1, close - open - 1)};
}

bool TagAttributes::ended() const {
  return pos_ < text_.size() && (text_[pos_] == '>' || text_.substr(pos_).starts_with("/>"));
}

bool TagAttributes::selfClosing() const {
  return text_.substr(pos_).starts_with("/>");
}

}  // namespace torvak
