// The lexical pieces the readers of an mServer answer are built from: searches bounded to a
// range, and start tags read as XML reads them. They keep nothing but views of the answer:
// answers run to tens of MB, and reading one must not cost a multiple of its size.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace torvak {

// The first occurrence of `literal` that lies wholly inside [begin, end) of `text`; npos when
// there is none.
std::size_t findIn(std::string_view text, std::string_view literal, std::size_t begin,
                   std::size_t end);
// The last such occurrence.
std::size_t findLastIn(std::string_view text, std::string_view literal, std::size_t begin,
                       std::size_t end);

// The first start tag "<name" at or after `from` whose name ends there (a blank, '>' or '/'
// follows, so "<rsp:responsePack" is not found in "<rsp:responsePackItem"); the position just
// after its name, npos when there is none.
std::size_t findStartTag(std::string_view text, std::string_view name, std::size_t from);

struct TagAttribute {
  std::string_view name;
  std::string_view value;  // between its quotes, entities left as they are
};

// The attributes of one start tag, from just after its name: name, blanks, '=', blanks, and a
// value in double or single quotes (which may hold '>'), separated by blanks.
class TagAttributes {
 public:
  TagAttributes(std::string_view text, std::size_t afterName) : text_(text), pos_(afterName) {}

  // The next attribute; nothing at the end of the tag or where it stops being one.
  std::optional<TagAttribute> next();

  // Where reading stopped: at the '>' or "/>" that ends the tag once next() gave nothing.
  std::size_t pos() const { return pos_; }
  bool ended() const;        // reading stopped at the tag's '>' or "/>"
  bool selfClosing() const;  // at "/>": the element has no content

 private:
  std::string_view text_;
  std::size_t pos_;
};

}  // namespace torvak
