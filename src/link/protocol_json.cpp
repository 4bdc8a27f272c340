#include "link/protocol_json.h"

#include <limits>
#include <optional>
#include <utility>

#include "common/json_reader.h"
#include "common/json_text.h"

namespace torvak::protocol_json {

namespace {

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

// A number as JSON writes it, as an int64 when it is a whole number within range.
bool wholeNumber(std::string_view text, int64_t& value) {
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  uint64_t magnitude = 0;
  uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  for (char c : text) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Fills fields straight from the reader's events. Each value goes to the member named by the key
// before it; values of unknown members, arrays, and values of the wrong type are skipped whole.
class MemberHandler {
 public:
  explicit MemberHandler(Members members)
      : top_{"", [members = std::move(members)] { return members; }}, pending_(&top_) {}
  MemberHandler(const MemberHandler&) = delete;
  MemberHandler& operator=(const MemberHandler&) = delete;

  std::vector<Outcome::Failure> takeFailures() { return std::move(failures_); }

  void attach(json::Input& input) { input_ = &input; }

  // After a reading without failure, of the bytes it read and wrote on.
  void keepInPlace(std::string&& bytes) {
    if (!kept_) return;
    if (kept_->text.spilled) {
      *kept_->field = std::move(*kept_->text.spilled);
    } else {
      bytes.resize(kept_->text.length);
      *kept_->field = std::move(bytes);
    }
  }

  bool Null() {
    take();  // null changes nothing
    return true;
  }
  bool Bool(bool value) { return store<bool>(value); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    Target target = take();
    if (target.member == nullptr) return true;
    int64_t value = 0;
    int64_t* const* field = std::get_if<int64_t*>(&target.member->field);
    if (field != nullptr && wholeNumber(std::string_view(text, length), value)) {
      **field = value;
    } else {
      wrongType(target);
    }
    return true;
  }
  // Numbers come as text (RawNumber) only.
  bool Int(int) { return refuse(); }
  bool Uint(unsigned) { return refuse(); }
  bool Int64(int64_t) { return refuse(); }
  bool Uint64(uint64_t) { return refuse(); }
  bool Double(double) { return refuse(); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    std::optional<json::InPlaceText> inPlace =
        input_ != nullptr ? input_->takeDecodedInPlace() : std::nullopt;
    Target target = take();
    if (target.member == nullptr) return true;
    if (std::string* const* field = std::get_if<std::string*>(&target.member->field)) {
      if (kept_ && kept_->field == *field) kept_.reset();  // a later duplicate wins
      if (inPlace) {
        kept_ = Kept{*field, std::move(*inPlace)};
      } else {
        (*field)->assign(text, length);
      }
    } else {
      wrongType(target);
    }
    return true;
  }

  bool StartObject() {
    Target target = take();
    if (target.member != nullptr) {
      if (const OpenObject* open = std::get_if<OpenObject>(&target.member->field)) {
        objects_.push_back({(*open)(), target.groups});
        return true;
      }
      wrongType(target);
    }
    ++skipped_;
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (skipped_ == 0) {
      const Object& object = objects_.back();
      pending_ = findMember(object.members, std::string_view(text, length));
      pendingGroups_ = object.groups;
      if (pending_ != nullptr && pending_->inPlace) input_->decodeNextStringInPlace();
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      objects_.pop_back();
    }
    return true;
  }
  bool StartArray() {
    refuse();  // no field holds an array
    ++skipped_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --skipped_;
    return true;
  }

 private:
  struct Target {
    const Member* member;
    Groups groups;  // the member's, within those of the object it is in
  };
  struct Object {
    Members members;
    Groups groups;
  };

  // An in-place text member's value, decoded over the bytes read.
  struct Kept {
    std::string* field;
    json::InPlaceText text;
  };

  // The member whose value comes next, if it is one of ours; never one while skipping, since
  // keys inside skipped values name none. Whatever the value, no later string is decoded in
  // place for it.
  Target take() {
    if (input_ != nullptr) input_->cancelInPlace();
    const Member* member = std::exchange(pending_, nullptr);
    return {member, member == nullptr ? 0 : member->groups & pendingGroups_};
  }

  template <typename T>
  bool store(T value) {
    Target target = take();
    if (target.member == nullptr) return true;
    if (T* const* field = std::get_if<T*>(&target.member->field)) {
      **field = value;
    } else {
      wrongType(target);
    }
    return true;
  }

  bool refuse() {
    if (Target target = take(); target.member != nullptr) wrongType(target);
    return true;
  }

  // Only the first failure of each group is told; decoding goes on.
  void wrongType(const Target& target) {
    if ((target.groups & ~failed_) == 0) return;
    failed_ |= target.groups;
    const Member& member = *target.member;
    std::string what = member.name.empty() ? "the message" : '"' + std::string(member.name) + '"';
    failures_.push_back({target.groups, Error{ErrorKind::Parse, "protocol: " + what + " must be " +
                                                                    expectedValue(member)}});
  }

  Member top_;
  const Member* pending_;
  Groups pendingGroups_ = kAllGroups;
  std::vector<Object> objects_;  // the records being filled, innermost last
  std::size_t skipped_ = 0;      // depth inside a value being skipped
  std::vector<Outcome::Failure> failures_;
  Groups failed_ = 0;
  json::Input* input_ = nullptr;
  std::optional<Kept> kept_;
};

}  // namespace

Status Outcome::statusOf(Groups groups) const {
  if (!wellFormed) return status;
  for (const Failure& failure : failures) {
    if (failure.groups & groups) return failure.error;
  }
  return {};
}

namespace {

// A message is JSON text alone, without a byte order mark.
bool startsWithByteOrderMark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF");
}

Outcome byteOrderMarkRefused() {
  return {false, Error{ErrorKind::Parse, "protocol: a byte order mark before the message"}, {}};
}

Outcome read(std::string_view bytes, MemberHandler& handler, char* writable) {
  Status read = json::readJson(bytes, handler, "protocol", writable);
  Outcome outcome;
  outcome.wellFormed = read.ok();
  outcome.failures = handler.takeFailures();
  if (!read.ok()) {
    outcome.status = read;
  } else if (!outcome.failures.empty()) {
    outcome.status = outcome.failures.front().error;
  }
  return outcome;
}

}  // namespace

Outcome decodeObject(std::string_view bytes, Members members) {
  if (startsWithByteOrderMark(bytes)) return byteOrderMarkRefused();
  MemberHandler handler(std::move(members));
  return read(bytes, handler, nullptr);
}

Outcome decodeObject(std::string&& bytes, Members members) {
  if (startsWithByteOrderMark(bytes)) return byteOrderMarkRefused();
  MemberHandler handler(std::move(members));
  Outcome outcome = read(bytes, handler, bytes.data());
  if (outcome.wellFormed) handler.keepInPlace(std::move(bytes));
  return outcome;
}

}  // namespace torvak::protocol_json
