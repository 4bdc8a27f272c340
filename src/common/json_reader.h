// One reading of JSON text with RapidJSON's event (SAX) reader and the agent's reading rules
// built in: invalid UTF-8 in a string and unpaired surrogate escapes read as U+FFFD, numbers are
// handed over as their text (so a number beyond a double is no error), any nesting depth, and
// exactly one value followed only by white space.
//
// The handler is RapidJSON's: Null(), Bool(b), RawNumber(text, length, copy), String(text,
// length, copy), Key(text, length, copy), StartObject(), EndObject(n), StartArray(), EndArray(n),
// each returning true to go on; plus Restart(), called when the text must be read once more from
// its start (below), after which the handler must hold nothing of the first reading. A handler
// with attach(Input&) is given the input before each reading, and may then have a string skipped
// (Input::skipNextString) to decode it in place afterwards (decodeInPlace).
#pragma once

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json_text.h"
#include "common/result.h"

namespace torvak::json {

// Where the text of a string lies in the bytes read, undecoded, as offsets: from the first
// character RapidJSON leaves to Input (escapes at the very start of a string it decodes itself
// and hands to the handler) to the closing quote.
struct RawText {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The bytes to read; RapidJSON's input stream concept. The end reads as NUL, which RapidJSON
// refuses wherever a value or more of a string is due, so a NUL in the bytes never ends them early
// (what follows the root value is checked against the real end).
class Input {
 public:
  using Ch = char;
  explicit Input(std::string_view bytes, std::size_t from = 0)
      : begin_(bytes.data()), at_(bytes.data() + from), end_(bytes.data() + bytes.size()) {}

  Ch Peek() const { return at_ < end_ ? *at_ : '\0'; }
  Ch Take() { return at_ < end_ ? *at_++ : '\0'; }
  std::size_t Tell() const { return static_cast<std::size_t>(at_ - begin_); }
  // Writing is for in-place reading, which we never ask for.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  // Copies the string characters from here to the closing quote (or a control character, a
  // malformed escape or the end, which RapidJSON then refuses) into `out`, escapes decoded, each
  // byte that is not valid UTF-8 and each unpaired surrogate escape as U+FFFD. Whole words of
  // plain ASCII go at once: this is where a document's megabytes pass. (RapidJSON decodes an
  // escape at the very start of a string itself.)
  template <typename Out>
  void copyTextRun(Out& out);

  // The characters of the next string that reach copyTextRun are passed over instead of copied
  // (the handler then gets only what RapidJSON decoded at the string's start), and takeSkipped
  // says where they lie, once. Until a value other than such a string comes: cancelSkip.
  void skipNextString() {
    skipNext_ = true;
    skipped_.reset();
  }
  void cancelSkip() { skipNext_ = false; }
  std::optional<RawText> takeSkipped() { return std::exchange(skipped_, std::nullopt); }

 private:
  template <typename Out>
  void copyTextRunTo(Out& out);
  template <typename Out>
  bool takeEscape(Out& out);
  void skipTextRun();

  const char* begin_;
  const char* at_;
  const char* end_;
  bool skipNext_ = false;
  std::optional<RawText> skipped_;
};

// UTF-8 that never fails: RapidJSON asks it to validate each character run of a string (see
// copyTextRun) and to encode each \u escape, where a surrogate that is not part of a pair
// becomes U+FFFD.
struct LenientUtf8 : rapidjson::UTF8<char> {
  template <typename Out>
  static void Encode(Out& out, unsigned codePoint) {
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) codePoint = 0xFFFD;
    rapidjson::UTF8<char>::Encode(out, codePoint);
  }
  template <typename Out>
  static void EncodeUnsafe(Out& out, unsigned codePoint) {
    Encode(out, codePoint);
  }
  template <typename In, typename Out>
  static bool Validate(In& in, Out& out) {
    in.copyTextRun(out);
    return true;
  }
};

// Iterative: deep nesting costs heap, not stack. Numbers as text. The rest is checked by
// readJson itself.
inline constexpr unsigned kReadFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

using Reader = rapidjson::GenericReader<LenientUtf8, LenientUtf8>;

// Reads `bytes` into the handler's events. Fails (ErrorKind::Parse, the text starting with
// `what`) for anything but one JSON value followed only by white space.
template <typename Handler>
Status readJson(std::string_view bytes, Handler& handler, std::string_view what);

// The text of a string skipped while `bytes` were read without failing: `start`, what the
// handler was given for it, then `raw` decoded, as copyTextRun decodes. It is written over
// `bytes` from their front and takes their memory, so a document of megabytes costs neither a
// copy nor fresh memory; only where invalid bytes (each U+FFFD, three bytes) would overtake the
// reading does it go on in a string of its own. `bytes` are used up.
std::string decodeInPlace(std::string&& bytes, std::string_view start, RawText raw);

// ---- implementation ----

namespace detail {

inline bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether any byte of the word is a control character, a quote or a backslash.
inline bool wordHasStop(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t below20 = (word - kOnes * 0x20) & ~word & kHigh;
  return (below20 | hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\'))) != 0;
}

// Whether any byte of the word is beyond ASCII, a control character, a quote or a backslash.
inline bool wordNeedsCare(uint64_t word) {
  return (word & 0x8080808080808080ULL) != 0 || wordHasStop(word);
}

std::size_t validUtf8Length(const char* at, const char* end);  // 0 for an invalid byte

// The character a two-character escape stands for (\n...), or 0.
inline char shortEscape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at `at`, or -1.
inline int32_t escapedUnit(const char* at, const char* end) {
  if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
  int32_t unit = 0;
  for (int i = 2; i < 6; ++i) {
    int digit = hexDigit(at[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

std::string errorText(std::string_view what, rapidjson::ParseErrorCode code, std::size_t offset);

// RapidJSON refuses a high surrogate escape without its low half and a number beyond a double;
// to us the first is U+FFFD and the second only a value no field takes. Such text is read again
// after sanitizeJsonInput and the taming of huge numbers, both rare.
inline bool needsRepair(rapidjson::ParseErrorCode code) {
  return code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid ||
         code == rapidjson::kParseErrorNumberTooBig;
}

std::string repairedText(std::string_view bytes);

// Where a run of plain characters goes; an output that may overlap the input has its own way.
template <typename Out>
void appendRun(Out& out, const char* run, std::size_t n) {
  if constexpr (requires { out.append(run, n); }) {
    out.append(run, n);
  } else {
    std::memcpy(out.Push(static_cast<rapidjson::SizeType>(n)), run, n);
  }
}

template <typename Handler>
rapidjson::ParseResult readOnce(std::string_view bytes, Handler& handler, std::size_t& end) {
  Input input(bytes);
  if constexpr (requires { handler.attach(input); }) handler.attach(input);
  Reader reader;
  rapidjson::ParseResult result = reader.Parse<kReadFlags>(input, handler);
  end = input.Tell();
  return result;
}

}  // namespace detail

template <typename Out>
void Input::copyTextRun(Out& out) {
  if constexpr (std::is_same_v<Out, Input>) {
    return;  // RapidJSON's in-situ reading, never asked for, yet compiled
  } else if (skipNext_) {
    skipTextRun();
  } else {
    copyTextRunTo(out);
  }
}

template <typename Out>
void Input::copyTextRunTo(Out& out) {
  const char* run = at_;
  auto flush = [&out, &run, this] {
    std::size_t n = static_cast<std::size_t>(at_ - run);
    if (n > 0) detail::appendRun(out, run, n);
  };
  while (at_ < end_) {
    if (end_ - at_ >= 8) {
      uint64_t word;
      std::memcpy(&word, at_, 8);
      if (!detail::wordNeedsCare(word)) {
        at_ += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(*at_);
    if (c == '\\') {
      flush();
      bool taken = takeEscape(out);
      run = at_;
      if (!taken) break;  // malformed: RapidJSON finds it at the backslash and refuses it
    } else if (c < 0x80) {
      if (c == '"' || c < 0x20) break;
      ++at_;
    } else if (std::size_t length = detail::validUtf8Length(at_, end_)) {
      at_ += length;
    } else {
      flush();
      ++at_;  // taken before the replacement is written: an output in place may need its room
      std::memcpy(out.Push(3), "\xEF\xBF\xBD", 3);
      run = at_;
    }
  }
  flush();
}

// At a backslash: decodes one escape, or a surrogate pair, into `out`. False, taking nothing,
// for an escape that is not JSON.
template <typename Out>
bool Input::takeEscape(Out& out) {
  if (end_ - at_ < 2) return false;
  if (char decoded = detail::shortEscape(at_[1])) {
    at_ += 2;
    out.Put(decoded);
    return true;
  }
  int32_t unit = detail::escapedUnit(at_, end_);
  if (unit < 0) return false;
  at_ += 6;
  char32_t codePoint = static_cast<char32_t>(unit);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    int32_t low = detail::escapedUnit(at_, end_);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                  (static_cast<char32_t>(low) - 0xDC00);
      at_ += 6;
    } else {
      codePoint = 0xFFFD;
    }
  }
  LenientUtf8::Encode(out, codePoint);
  return true;
}

template <typename Handler>
Status readJson(std::string_view bytes, Handler& handler, std::string_view what) {
  std::size_t end = 0;
  rapidjson::ParseResult result = detail::readOnce(bytes, handler, end);
  std::string repaired;
  if (result.IsError() && detail::needsRepair(result.Code())) {
    repaired = detail::repairedText(bytes);
    bytes = repaired;
    handler.Restart();
    result = detail::readOnce(bytes, handler, end);
  }
  if (result.IsError()) {
    return Error{ErrorKind::Parse, detail::errorText(what, result.Code(), result.Offset())};
  }
  while (end < bytes.size() && detail::isJsonSpace(bytes[end])) ++end;
  if (end < bytes.size()) {
    return Error{ErrorKind::Parse,
                 detail::errorText(what, rapidjson::kParseErrorDocumentRootNotSingular, end)};
  }
  return {};
}

}  // namespace torvak::json
