#include "link/protocol_json.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json_text.h"

namespace torvak::protocol_json {

namespace {

using Json = nlohmann::json;

// ---- input ----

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

// The same test nlohmann makes (strtod with the locale's decimal point), for the only numbers
// that can fail it: without an exponent, up to 308 characters stay below 1.8e308.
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

// nlohmann refuses the whole document for a number beyond a double (1e400), where to us it is
// only a value of the wrong type for any field, or the value of an ignored member. Each such
// number becomes 0.0, which every field refuses and an ignored member ignores, just the same.
// Only whole runs of number characters outside strings are replaced, so a syntax error stays one.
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

// ---- decoding ----

const char* expectedValue(const Member& member) {
  constexpr const char* kExpected[] = {"a text", "a whole number", "true or false", "an object"};
  return kExpected[member.field.index()];
}

const Member* findMember(const Members& members, std::string_view name) {
  for (const Member& member : members) {
    if (member.name == name) return &member;
  }
  for (const Member& member : members) {
    if (equalFoldAscii(member.name, name)) return &member;
  }
  return nullptr;
}

// Fills fields straight from the parser's events. Each value goes to the member named by the key
// before it; values of unknown members, arrays, and values of the wrong type are skipped whole.
class MemberSax final : public nlohmann::json_sax<Json> {
 public:
  explicit MemberSax(Members members)
      : top_{"", [members = std::move(members)] { return members; }}, pending_(&top_) {}
  MemberSax(const MemberSax&) = delete;
  MemberSax& operator=(const MemberSax&) = delete;

  const Status& status() const { return status_; }

  bool null() override {
    takeTarget();  // null changes nothing
    return true;
  }
  bool boolean(bool value) override { return store<bool>(value); }
  bool number_integer(number_integer_t value) override { return store<int64_t>(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return refuse();
    return store<int64_t>(static_cast<int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return refuse(); }
  bool string(string_t& value) override { return store<std::string>(std::move(value)); }
  bool binary(binary_t&) override { return refuse(); }

  bool start_object(std::size_t) override {
    const Member* target = takeTarget();
    if (target != nullptr) {
      if (const OpenObject* open = std::get_if<OpenObject>(&target->field)) {
        objects_.push_back((*open)());
        return true;
      }
      wrongType(*target);
    }
    ++skipped_;
    return true;
  }
  bool key(string_t& name) override {
    if (skipped_ == 0) pending_ = findMember(objects_.back(), name);
    return true;
  }
  bool end_object() override {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      objects_.pop_back();
    }
    return true;
  }
  bool start_array(std::size_t) override {
    refuse();  // no field holds an array
    ++skipped_;
    return true;
  }
  bool end_array() override {
    --skipped_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    status_ = Error{ErrorKind::Parse, std::string("protocol: ") + e.what()};
    return false;
  }

 private:
  // The member whose value comes next, if it is one of ours; never one while skipping, since
  // keys inside skipped values name none.
  const Member* takeTarget() { return std::exchange(pending_, nullptr); }

  template <typename T, typename Value>
  bool store(Value&& value) {
    const Member* target = takeTarget();
    if (target == nullptr) return true;
    if (T* const* field = std::get_if<T*>(&target->field)) {
      **field = std::forward<Value>(value);
    } else {
      wrongType(*target);
    }
    return true;
  }

  bool refuse() {
    if (const Member* target = takeTarget()) wrongType(*target);
    return true;
  }

  // The first failure is the one reported; decoding goes on.
  void wrongType(const Member& member) {
    if (!status_.ok()) return;
    std::string what = member.name.empty() ? "the message" : '"' + std::string(member.name) + '"';
    status_ = Error{ErrorKind::Parse, "protocol: " + what + " must be " + expectedValue(member)};
  }

  Member top_;
  const Member* pending_;
  std::vector<Members> objects_;  // the records being filled, innermost last
  std::size_t skipped_ = 0;       // depth inside a value being skipped
  Status status_;
};

}  // namespace

Outcome decodeObject(std::string_view bytes, Members members) {
  // nlohmann skips a byte order mark; a message is JSON text alone.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return {false, Error{ErrorKind::Parse, "protocol: a byte order mark before the message"}};
  }
  std::string json = tameHugeNumbers(sanitizeJsonInput(bytes));
  MemberSax sax(std::move(members));
  bool wellFormed = false;
  try {
    wellFormed = Json::sax_parse(json, &sax);
  } catch (const Json::exception& e) {
    return {false, Error{ErrorKind::Parse, std::string("protocol: ") + e.what()}};
  }
  if (!wellFormed && sax.status().ok()) {
    return {false, Error{ErrorKind::Parse, "protocol: the message cannot be read"}};
  }
  return {wellFormed, sax.status()};
}

}  // namespace torvak::protocol_json
