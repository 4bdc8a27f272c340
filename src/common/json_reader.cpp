#include "common/json_reader.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/utf.h"

namespace torvak::json::detail {

namespace {

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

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

// The position after the string whose opening quote is at `pos`.
std::size_t stringEnd(std::string_view json, std::size_t pos) {
  for (++pos; pos < json.size(); ++pos) {
    if (json[pos] == '\\') {
      ++pos;  // an escaped character never ends the string
    } else if (json[pos] == '"') {
      return pos + 1;
    }
  }
  return json.size();
}

// Each number beyond a double becomes 0.0, which no field takes and an ignored member ignores,
// just the same. Only whole runs of number characters outside strings are replaced, so a
// syntax error stays one.
std::string tameHugeNumbers(std::string json) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = 0; pos < json.size();) {
    if (json[pos] == '"') {
      pos = stringEnd(json, pos);
      continue;
    }
    std::size_t end = pos;
    while (end < json.size() && isNumberChar(json[end])) ++end;
    std::string_view run(json.data() + pos, end - pos);
    if (!run.empty() && isJsonNumber(run) && overflowsDouble(run)) {
      out.append(json, copied, pos - copied);
      out += "0.0";
      copied = end;
    }
    pos = std::max(end, pos + 1);
  }
  if (copied == 0) return json;
  out.append(json, copied);
  return out;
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

std::string repairedText(std::string_view bytes) {
  return tameHugeNumbers(sanitizeJsonInput(bytes));
}

}  // namespace torvak::json::detail

namespace torvak::json {

namespace {

// Decoded text written over the bytes it comes from, behind the reading: decoding never makes
// text longer, except U+FFFD for an invalid byte, and where that would overtake the reading the
// text goes on in a string of its own.
class InPlaceOut {
 public:
  InPlaceOut(std::string& bytes, const Input& reading) : bytes_(bytes), reading_(reading) {}

  void Put(char c) { *Push(1) = c; }
  char* Push(std::size_t n) {
    if (fits(n)) {
      char* at = bytes_.data() + written_;
      written_ += n;
      return at;
    }
    spill();
    std::size_t at = spill_.size();
    spill_.resize(at + n);
    return spill_.data() + at;
  }
  // `run` may overlap where it goes.
  void append(const char* run, std::size_t n) {
    if (fits(n)) {
      std::memmove(bytes_.data() + written_, run, n);
      written_ += n;
    } else {
      spill();
      spill_.append(run, n);
    }
  }

  std::string take() {
    if (spilled_) return std::move(spill_);
    bytes_.resize(written_);
    return std::move(bytes_);
  }

 private:
  bool fits(std::size_t n) const { return !spilled_ && written_ + n <= reading_.Tell(); }
  void spill() {
    if (spilled_) return;
    spill_.assign(bytes_.data(), written_);
    spilled_ = true;
  }

  std::string& bytes_;
  const Input& reading_;
  std::size_t written_ = 0;
  bool spilled_ = false;
  std::string spill_;
};

}  // namespace

// Mirrors copyTextRunTo's stops: the closing quote, a control character, an escape that is not
// JSON (RapidJSON then finds and refuses the last two). Bytes beyond ASCII need no look here.
void Input::skipTextRun() {
  skipNext_ = false;
  std::size_t begin = Tell();
  while (at_ < end_) {
    if (end_ - at_ >= 8) {
      uint64_t word;
      std::memcpy(&word, at_, 8);
      if (!detail::wordHasStop(word)) {
        at_ += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(*at_);
    if (c == '\\') {
      if (end_ - at_ >= 2 && detail::shortEscape(at_[1])) {
        at_ += 2;
      } else if (detail::escapedUnit(at_, end_) >= 0) {
        at_ += 6;
      } else {
        break;
      }
    } else if (c == '"' || c < 0x20) {
      break;
    } else {
      ++at_;
    }
  }
  skipped_ = RawText{begin, Tell()};
}

std::string decodeInPlace(std::string&& bytes, std::string_view start, RawText raw) {
  std::string text = std::move(bytes);
  Input reading(std::string_view(text.data(), raw.end), raw.begin);
  InPlaceOut out(text, reading);
  out.append(start.data(), start.size());  // what RapidJSON decoded was longer before
  reading.copyTextRun(out);
  return out.take();
}

}  // namespace torvak::json
