#include "common/json_reader.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>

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
