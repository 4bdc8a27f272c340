// Decoding of one protocol message into a record described as a list of members, with the
// reading rules of protocol.h, in one reading of the bytes. Internal to the link module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace torvak::protocol_json {

struct Member;
using Members = std::vector<Member>;
// The members of a nested record, opened when its object starts.
using OpenObject = std::function<Members()>;

// Which records a member belongs to, as bits of the caller's choosing: one reading can fill the
// members of several records at once and still tell each record's failures apart.
using Groups = uint32_t;
inline constexpr Groups kAllGroups = ~Groups{0};

// A JSON member name and the field it fills: a text, an integer (int64), a flag or a record.
// The members of a nested record belong to the groups of the member that opens it, at most.
// A text member `inPlace` is decoded over the message's own bytes when they are given to be
// used up (decodeObject of a std::string&&), taking their memory: the one that holds a document.
// At most one member per reading.
struct Member {
  std::string_view name;
  std::variant<std::string*, int64_t*, bool*, OpenObject> field;
  Groups groups = kAllGroups;
  bool inPlace = false;
};

struct Outcome {
  bool wellFormed = false;  // one JSON value, then only white space
  Status status;            // the first failure: the syntax, or a value of the wrong JSON type
  // The first failure among the members of any of `groups`: the syntax, the top level that is
  // not an object, or a member of those groups whose value has the wrong JSON type.
  Status statusOf(Groups groups) const;

  struct Failure {
    Groups groups;
    Error error;
  };
  std::vector<Failure> failures;  // in document order, each adding a group not yet failed
};

// Decodes `bytes`, which must hold an object (or null), into the fields of `members`. Fields are
// filled in document order, so a later duplicate wins; when the bytes are not well formed some
// fields may have been filled already and the caller discards them.
Outcome decodeObject(std::string_view bytes, Members members);

// The same, using `bytes` up: the last value of an `inPlace` member that is a text (unless it is
// empty) is decoded over them while they are read.
Outcome decodeObject(std::string&& bytes, Members members);

}  // namespace torvak::protocol_json
