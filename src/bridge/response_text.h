// An mServer answer with the positions the response patterns need, found once.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace torvak {

class ResponseText {
 public:
  explicit ResponseText(std::string_view text);

  std::string_view text() const { return text_; }
  // The first '>' or '"' at or after `pos`; npos when there is none.
  std::size_t nextGreater(std::size_t pos) const { return nextIn(greaters_, pos); }
  std::size_t nextQuote(std::size_t pos) const { return nextIn(quotes_, pos); }

  // Every position of a literal, ascending (occurrences cannot overlap for our literals).
  const std::vector<std::size_t>& errorStates() const { return errorStates_; }  // state="error"
  const std::vector<std::size_t>& states() const { return states_; }            // state="
  const std::vector<std::size_t>& notes() const { return notes_; }              // note="

  static std::size_t nextIn(const std::vector<std::size_t>& positions, std::size_t pos);

 private:
  std::string_view text_;
  std::vector<std::size_t> greaters_, quotes_, errorStates_, states_, notes_;
};

}  // namespace torvak
