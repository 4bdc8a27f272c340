#include "common/json_reader.h"

#include <algorithm>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/utf.h"

namespace torvak::json::detail {

namespace {

std::size_t skipDigits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return pos;
}

// Whether `run` is exactly one number as JSON writes it.
bool isJsonNumber(std::string_view run) {
  std::size_t pos = run.starts_with('-') ? 1 : 0;
  std::size_t end = run.substr(pos).starts_with('0') ? pos + 1 : skipDigits(run, pos);
  if (end == pos) return false;
  if (end < run.size() && run[end] == '.') {
    pos = end + 1;
    if ((end = skipDigits(run, pos)) == pos) return false;
  }
  if (end < run.size() && (run[end] == 'e' || run[end] == 'E')) {
    pos = end + 1;
    if (pos < run.size() && (run[pos] == '+' || run[pos] == '-')) ++pos;
    if ((end = skipDigits(run, pos)) == pos) return false;
  }
  return end == run.size();
}

// Beyond a double as strtod sees it (with the locale's decimal point). Without an exponent, up
// to 308 characters stay below 1.8e308.
bool overflowsDouble(std::string_view number) {
  if (number.find_first_of("eE") == std::string_view::npos && number.size() <= 308) return false;
  std::string copy(number);
  for (char& c : copy) {
    if (c == '.') c = *std::localeconv()->decimal_point;
  }
  return !std::isfinite(std::strtod(copy.c_str(), nullptr));
}

}  // namespace

std::size_t validUtf8Length(const char* at, const char* end) {
  std::string_view rest(at, static_cast<std::size_t>(end - at));
  Utf8Step step = decodeUtf8(rest.substr(0, std::min<std::size_t>(rest.size(), 4)), 0);
  return step.valid ? step.length : 0;
}

std::string errorText(std::string_view what, rapidjson::ParseErrorCode code, std::size_t offset) {
  return std::string(what) + ": " + rapidjson::GetParseError_En(code) + " (at byte " +
         std::to_string(offset) + ")";
}

Status refuseTrailingData(std::string_view bytes, std::size_t end, std::string_view what) {
  while (end < bytes.size() && isJsonSpace(bytes[end])) ++end;
  if (end == bytes.size()) return {};
  return Error{ErrorKind::Parse,
               errorText(what, rapidjson::kParseErrorDocumentRootNotSingular, end)};
}

bool isHugeNumber(std::string_view run) {
  return isJsonNumber(run) && overflowsDouble(run);
}

}  // namespace torvak::json::detail

namespace torvak::json {

Status readDocument(std::string_view bytes, Document& document, std::string_view what) {
  Input input(bytes);
  document.ParseStream<kDocumentFlags, LenientUtf8>(input);
  if (document.HasParseError()) {
    return Error{ErrorKind::Parse,
                 detail::errorText(what, document.GetParseError(), document.GetErrorOffset())};
  }
  return detail::refuseTrailingData(bytes, input.Tell(), what);
}

}  // namespace torvak::json

// A string decoded over the front of the bytes being read: a message's document keeps the
// message's memory.
namespace torvak::json {

namespace {

uint64_t loadWord(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

// Czech letters are two bytes; the rest goes the long way.
std::size_t utf8Length(const char* at, const char* end) {
  auto lead = static_cast<unsigned char>(at[0]);
  if (lead >= 0xC2 && lead <= 0xDF && end - at >= 2 &&
      (static_cast<unsigned char>(at[1]) & 0xC0) == 0x80) {
    return 2;
  }
  return detail::validUtf8Length(at, end);
}

// RapidJSON's output concept over a string.
struct StringOut {
  std::string& text;
  void Put(char c) { text.push_back(c); }
  char* Push(std::size_t n) {
    std::size_t at = text.size();
    text.resize(at + n);
    return text.data() + at;
  }
};

}  // namespace

// Writing stays behind the reading (out <= at): a word is written once read whole, and only as
// far as it is taken unless the reading is a word ahead; escapes are longer than what they stand
// for; only U+FFFD is longer than its byte, and where it would overtake the reading the text goes
// on in a string of its own. Stops where copyTextRunTo stops.
void Input::decodeTextRunInPlace() {
  inPlaceNext_ = false;
  char* out = writable_;
  const char* at = at_;
  while (at < end_) {
    if (end_ - at >= 8) {
      uint64_t word = loadWord(at);
      uint64_t care = detail::careMask(word);
      if (care == 0) {
        std::memcpy(out, &word, 8);
        at += 8;
        out += 8;
        continue;
      }
      auto plain = static_cast<std::size_t>(std::countr_zero(care) / 8);
      if (at - out >= 8) {
        std::memcpy(out, &word, 8);  // the bytes past `plain` are written again later
      } else {
        std::memmove(out, at, plain);
      }
      at += plain;
      out += plain;
    }
    auto c = static_cast<unsigned char>(*at);
    if (c == '\\') {
      // An escape is never shorter than what it stands for.
      char32_t codePoint = 0;
      if (!detail::decodeEscape(at, end_, codePoint)) break;  // RapidJSON refuses it
      out = putUtf8(out, codePoint);
    } else if (c < 0x80) {
      if (c == '"' || c < 0x20) break;
      *out++ = *at++;
    } else if (std::size_t length = utf8Length(at, end_)) {
      std::memmove(out, at, length);
      at += length;
      out += length;
    } else if (out + 3 > ++at) {
      std::string text(writable_, out);
      text += "\xEF\xBF\xBD";
      at_ = at;
      StringOut rest{text};
      copyTextRunTo(rest);
      decoded_ = InPlaceText{0, std::move(text)};
      return;
    } else {
      out = putUtf8(out, 0xFFFD);
    }
  }
  at_ = at;
  decoded_ = InPlaceText{static_cast<std::size_t>(out - writable_), std::nullopt};
}

}  // namespace torvak::json
