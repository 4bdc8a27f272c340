// The lexical pieces the readers of an mServer answer are built from: searches bounded to a
// range, and start tags read as XML reads them. They keep nothing but views of the answer:
// answers run to tens of MB, and reading one must not cost a multiple of its size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace torvak {

// A literal to look for in answers of tens of MB. Markup is full of '<', so a search that stops
// at every first byte of "<rsp:..." would stop every few bytes; Horspool's looks at the byte at
// one end of each window instead and skips as far as that byte allows, most often the length of
// the literal.
class Literal {
 public:
  // `text` outlives the literal, as a string literal does; 1 to 255 bytes.
  constexpr explicit Literal(std::string_view text) : text_(text) {
    std::size_t length = text.size();
    for (uint8_t& shift : forward_) shift = static_cast<uint8_t>(length);
    for (uint8_t& shift : backward_) shift = static_cast<uint8_t>(length);
    for (std::size_t i = 0; i + 1 < length; ++i) {
      forward_[static_cast<unsigned char>(text[i])] = static_cast<uint8_t>(length - 1 - i);
      backward_[static_cast<unsigned char>(text[length - 1 - i])] =
          static_cast<uint8_t>(length - 1 - i);
    }
  }

  std::string_view text() const { return text_; }
  std::size_t size() const { return text_.size(); }

  // The first occurrence that lies wholly inside [begin, end) of `haystack`; npos when there is
  // none. `end` may be npos for the end of the haystack.
  std::size_t findIn(std::string_view haystack, std::size_t begin, std::size_t end) const;
  std::size_t find(std::string_view haystack, std::size_t from = 0) const {
    return findIn(haystack, from, std::string_view::npos);
  }
  // The last such occurrence.
  std::size_t findLastIn(std::string_view haystack, std::size_t begin, std::size_t end) const;

 private:
  std::string_view text_;
  std::array<uint8_t, 256> forward_{};   // how far a window may move on, by its last byte
  std::array<uint8_t, 256> backward_{};  // how far it may move back, by its first byte
};

// The first start tag at or after `from` that begins with `open` ("<" and the tag's name) and
// whose name ends there (a blank, '>' or '/' follows, so "<rsp:responsePack" is not found in
// "<rsp:responsePackItem"); the position just after its name, npos when there is none.
std::size_t findStartTag(std::string_view text, const Literal& open, std::size_t from);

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
