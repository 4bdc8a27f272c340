#include "bridge/response_text.h"

#include <algorithm>

namespace torvak {

namespace {

std::vector<std::size_t> positionsOf(std::string_view text, char c) {
  std::vector<std::size_t> positions;
  for (std::size_t pos = text.find(c); pos != std::string_view::npos; pos = text.find(c, pos + 1)) {
    positions.push_back(pos);
  }
  return positions;
}

std::vector<std::size_t> positionsOf(std::string_view text, std::string_view literal) {
  std::vector<std::size_t> positions;
  for (std::size_t pos = text.find(literal); pos != std::string_view::npos;
       pos = text.find(literal, pos + literal.size())) {
    positions.push_back(pos);
  }
  return positions;
}

}  // namespace

ResponseText::ResponseText(std::string_view text)
    : text_(text),
      greaters_(positionsOf(text, '>')),
      quotes_(positionsOf(text, '"')),
      errorStates_(positionsOf(text, "state=\"error\"")),
      states_(positionsOf(text, "state=\"")),
      notes_(positionsOf(text, "note=\"")) {}

std::size_t ResponseText::nextIn(const std::vector<std::size_t>& positions, std::size_t pos) {
  auto found = std::lower_bound(positions.begin(), positions.end(), pos);
  return found == positions.end() ? std::string_view::npos : *found;
}

}  // namespace torvak
