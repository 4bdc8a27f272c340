// One reading of JSON text with RapidJSON's event (SAX) reader and the agent's reading rules
// built in: invalid UTF-8 in a string and unpaired surrogate escapes read as U+FFFD, numbers are
// handed over as their text, one beyond a double as 0.0 (which no field takes and an ignored
// member ignores just the same), any nesting depth, and exactly one value followed only by white
// space. One pass over the bytes, whatever they hold.
//
// The handler is RapidJSON's: Null(), Bool(b), RawNumber(text, length, copy), String(text,
// length, copy), Key(text, length, copy), StartObject(), EndObject(n), StartArray(), EndArray(n),
// each returning true to go on. A handler with attach(Input&) is given the input first: over
// bytes it may write on, it can have a string decoded in place (Input::decodeNextStringInPlace).
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace torvak::json {

// A string decoded over the front of the bytes read: its length there; or, where invalid bytes
// (three as U+FFFD for one each) would have overtaken the reading, all of it in a string of
// its own.
struct InPlaceText {
  std::size_t length = 0;
  std::optional<std::string> spilled;
};

// The bytes to read; RapidJSON's input stream concept. The end reads as NUL, which RapidJSON
// refuses wherever a value or more of a string is due, so a NUL in the bytes never ends them early
// (what follows the root value is checked against the real end).
//
// What RapidJSON would refuse and we read is kept from it here: a number beyond a double reads
// as 0.0, and an escape at a string's very start (an unpaired surrogate there) goes to
// copyTextRun like every other.
class Input {
 public:
  using Ch = char;
  // `writable`: bytes.data(), when strings may be decoded over the bytes.
  explicit Input(std::string_view bytes, char* writable = nullptr)
      : begin_(bytes.data()),
        at_(bytes.data()),
        end_(bytes.data() + bytes.size()),
        writable_(writable) {}

  Ch Peek();
  Ch Take();
  std::size_t Tell() const { return static_cast<std::size_t>(at_ - begin_); }
  // Writing is for RapidJSON's in-situ reading, which we never ask for.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  // Copies the string characters from here to the closing quote (or a control character, a
  // malformed escape or the end, which RapidJSON then refuses) into `out`, escapes decoded, each
  // byte that is not valid UTF-8 and each unpaired surrogate escape as U+FFFD. Whole words of
  // plain ASCII go at once: this is where a document's megabytes pass.
  template <typename Out>
  void copyTextRun(Out& out);

  // Over writable bytes: the next string that reaches copyTextRun is decoded over the front of
  // the bytes, which have been read, instead of into `out` (the handler gets it empty), and
  // takeDecodedInPlace says how it came out, once. Until a value that is no such string comes:
  // cancelInPlace. Only one string's text can lie there at a time.
  void decodeNextStringInPlace() {
    inPlaceNext_ = writable_ != nullptr;
    decoded_.reset();
  }
  void cancelInPlace() { inPlaceNext_ = false; }
  std::optional<InPlaceText> takeDecodedInPlace() { return std::exchange(decoded_, std::nullopt); }

 private:
  Ch checkNumber();
  template <typename Out>
  void copyTextRunTo(Out& out);
  template <typename Out>
  bool takeEscape(Out& out);
  void decodeTextRunInPlace();

  const char* begin_;
  const char* at_;
  const char* end_;
  char* writable_;
  bool inString_ = false;     // between a string's quotes
  bool stringStart_ = false;  // at a string's first character, not yet looked at
  const char* numberCheckedTo_ = nullptr;
  const char* standIn_ = nullptr;  // what is left of "0.0" for a number beyond a double
  const char* resumeAt_ = nullptr;
  bool inPlaceNext_ = false;
  std::optional<InPlaceText> decoded_;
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

// For readDocument: numbers as numbers (a number beyond a double reads as 0.0 all the same).
inline constexpr unsigned kDocumentFlags = rapidjson::kParseIterativeFlag |
                                           rapidjson::kParseStopWhenDoneFlag |
                                           rapidjson::kParseValidateEncodingFlag;

// A whole JSON document in memory, for small files read once: members in document order,
// duplicates and all.
using Document = rapidjson::GenericDocument<LenientUtf8>;
using Value = rapidjson::GenericValue<LenientUtf8>;

// Reads `bytes` into `document` with readJson's rules. Fails as readJson fails.
Status readDocument(std::string_view bytes, Document& document, std::string_view what);

// The text of a string value.
inline std::string_view textOf(const Value& value) {
  return {value.GetString(), value.GetStringLength()};
}

// The value of the object's last member spelt exactly `name`, as a later duplicate wins; null
// when there is none.
inline const Value* lastMember(const Value& object, std::string_view name) {
  const Value* last = nullptr;
  for (const auto& member : object.GetObject()) {
    if (textOf(member.name) == name) last = &member.value;
  }
  return last;
}

// Reads `bytes` into the handler's events. Fails (ErrorKind::Parse, the text starting with
// `what`) for anything but one JSON value followed only by white space. `writable`: bytes.data()
// when the handler may have a string decoded over them (which then are no longer the text read).
template <typename Handler>
Status readJson(std::string_view bytes, Handler& handler, std::string_view what,
                char* writable = nullptr);

// ---- implementation ----

namespace detail {

inline bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The top bit of each byte of the word (read little-endian) that is a control character, a
// quote or a backslash. Bytes above a flagged one may be flagged wrongly; the lowest flagged
// byte is always right.
inline uint64_t stopMask(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto zeroes = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t below20 = (word - kOnes * 0x20) & ~word & kHigh;
  return below20 | zeroes(word ^ (kOnes * '"')) | zeroes(word ^ (kOnes * '\\'));
}

// The same, and every byte beyond ASCII.
inline uint64_t careMask(uint64_t word) {
  return (word & 0x8080808080808080ULL) | stopMask(word);
}

// Whether any byte of the word is beyond ASCII, a control character, a quote or a backslash.
inline bool wordNeedsCare(uint64_t word) {
  return careMask(word) != 0;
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

inline constexpr auto kHexDigits = [] {
  std::array<int8_t, 256> digits{};
  for (int c = 0; c < 256; ++c) {
    digits[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                       : int8_t{-1};
  }
  return digits;
}();

inline int hexDigit(char c) {
  return kHexDigits[static_cast<unsigned char>(c)];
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

// Decodes the escape at `at` (a backslash): a two-character one, a \uXXXX one, or a surrogate
// pair of those; a surrogate that is not part of a pair gives U+FFFD. Moves `at` past it; false,
// moving nothing, for an escape that is not JSON.
inline bool decodeEscape(const char*& at, const char* end, char32_t& codePoint) {
  if (end - at < 2) return false;
  if (char decoded = shortEscape(at[1])) {
    codePoint = static_cast<unsigned char>(decoded);
    at += 2;
    return true;
  }
  int32_t unit = escapedUnit(at, end);
  if (unit < 0) return false;
  at += 6;
  codePoint = static_cast<char32_t>(unit);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    int32_t low = escapedUnit(at, end);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      at += 6;
      return true;
    }
  }
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) codePoint = 0xFFFD;
  return true;
}

// Whether `run`, a run of the characters numbers are made of, is a number as JSON writes it that
// is beyond a double.
bool isHugeNumber(std::string_view run);

inline bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string errorText(std::string_view what, rapidjson::ParseErrorCode code, std::size_t offset);

// Only white space may follow the value that ends at `end`.
Status refuseTrailingData(std::string_view bytes, std::size_t end, std::string_view what);

}  // namespace detail

inline Input::Ch Input::Peek() {
  if (standIn_ != nullptr) return *standIn_;
  if (at_ == end_) return '\0';
  char c = *at_;
  if (stringStart_) {
    stringStart_ = false;
    // Any plain character brings RapidJSON to copyTextRun; a backslash here it would decode
    // itself, refusing an unpaired surrogate.
    return c == '\\' ? 'a' : c;
  }
  if (!inString_ && at_ >= numberCheckedTo_ && (c == '-' || (c >= '0' && c <= '9'))) {
    return checkNumber();
  }
  return c;
}

inline Input::Ch Input::Take() {
  if (standIn_ != nullptr) {
    char c = *standIn_++;
    if (*standIn_ == '\0') {
      standIn_ = nullptr;
      at_ = resumeAt_;
    }
    return c;
  }
  if (at_ == end_) return '\0';
  char c = *at_++;
  // RapidJSON takes a string's quotes and nothing between them: copyTextRun takes the rest.
  if (c == '"') {
    inString_ = !inString_;
    stringStart_ = inString_;
  }
  return c;
}

// At a number's first character, outside strings, where only numbers have such characters.
inline Input::Ch Input::checkNumber() {
  const char* end = at_;
  while (end < end_ && detail::isNumberChar(*end)) ++end;
  numberCheckedTo_ = end;
  if (!detail::isHugeNumber(std::string_view(at_, static_cast<std::size_t>(end - at_)))) {
    return *at_;
  }
  standIn_ = "0.0";
  resumeAt_ = end;
  return *standIn_;
}

template <typename Out>
void Input::copyTextRun(Out& out) {
  if constexpr (std::is_same_v<Out, Input>) {
    return;  // RapidJSON's in-situ reading, never asked for, yet compiled
  } else if (inPlaceNext_) {
    decodeTextRunInPlace();
  } else {
    copyTextRunTo(out);
  }
}

template <typename Out>
void Input::copyTextRunTo(Out& out) {
  const char* run = at_;
  auto flush = [&out, &run, this] {
    std::size_t n = static_cast<std::size_t>(at_ - run);
    if (n > 0) std::memcpy(out.Push(static_cast<rapidjson::SizeType>(n)), run, n);
  };
  while (at_ < end_) {
    if (end_ - at_ >= 8) {
      uint64_t word;
      std::memcpy(&word, at_, 8);
      uint64_t care = detail::careMask(word);
      if (care == 0) {
        at_ += 8;
        continue;
      }
      at_ += std::countr_zero(care) / 8;  // to the first byte that needs care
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
      std::memcpy(out.Push(3), "\xEF\xBF\xBD", 3);
      run = ++at_;
    }
  }
  flush();
}

// At a backslash: decodes one escape, or a surrogate pair, into `out`. False, taking nothing,
// for an escape that is not JSON.
template <typename Out>
bool Input::takeEscape(Out& out) {
  char32_t codePoint = 0;
  if (!detail::decodeEscape(at_, end_, codePoint)) return false;
  LenientUtf8::Encode(out, codePoint);
  return true;
}

template <typename Handler>
Status readJson(std::string_view bytes, Handler& handler, std::string_view what, char* writable) {
  Input input(bytes, writable);
  if constexpr (requires { handler.attach(input); }) handler.attach(input);
  Reader reader;
  rapidjson::ParseResult result = reader.Parse<kReadFlags>(input, handler);
  if (result.IsError()) {
    return Error{ErrorKind::Parse, detail::errorText(what, result.Code(), result.Offset())};
  }
  return detail::refuseTrailingData(bytes, input.Tell(), what);
}

}  // namespace torvak::json
