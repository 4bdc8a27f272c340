/*
 * Turns a settings record into JSON text and back. Encoding works from the inside out: a value is
 * rendered as finished JSON, then appendMember places it with its indent, name and comma. Decoding
 * parses the text, then readObject walks an object's members and hands each recognised one to the
 * reader that a rule table pairs with its name. Units go through the same walk, one table inside
 * the other. The first reader to fail ends the whole decode, and its error is passed up unchanged.
 */
#include "settings/config_json.h"

#include <cstdint>
#include <functional>

#include "common/json_reader.h"
#include "common/json_text.h"

namespace torvak {

namespace {

// ---- encoding ----

void appendMember(std::string& out, int depth, std::string_view key, const std::string& value,
                  bool last) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  appendJsonString(out, key);
  out += ": ";
  // Goes in unescaped, so the caller must pass finished JSON: plain text has to go through
  // jsonText first.
  out += value;
  out += last ? "\n" : ",\n";
}

std::string jsonText(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string boolText(bool value) {
  return value ? "true" : "false";
}

void appendUnit(std::string& out, const UnitConfig& unit, bool last) {
  out += "    {\n";
  appendMember(out, 3, "apiKey", jsonText(unit.APIKey), false);
  if (!unit.Name.empty()) appendMember(out, 3, "name", jsonText(unit.Name), false);
  if (unit.UnitID != 0) appendMember(out, 3, "unitId", std::to_string(unit.UnitID), false);
  // Written for every unit, so it can end the object without a comma whichever optional members
  // were left out.
  appendMember(out, 3, "enabled", boolText(unit.Enabled), true);
  out += last ? "    }\n" : "    },\n";
}

std::string unitsText(const std::vector<UnitConfig>& units) {
  if (units.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < units.size(); ++i) appendUnit(out, units[i], i + 1 == units.size());
  // No line end here: appendMember puts the comma and newline after the whole list.
  out += "  ]";
  return out;
}

// ---- decoding ----

using json::Value;

// Names the member and the type wanted but not the value found, so an API key of the wrong type
// stays out of the error text.
Error typeError(std::string_view member, std::string_view expected) {
  return Error{ErrorKind::Parse,
               "settings: member \"" + std::string(member) + "\" must be " + std::string(expected)};
}

Status readText(const Value& value, std::string_view member, std::string& field) {
  if (value.IsNull()) return {};
  if (!value.IsString()) return typeError(member, "a text");
  field = json::textOf(value);
  return {};
}

Status readBool(const Value& value, std::string_view member, bool& field) {
  if (value.IsNull()) return {};
  if (!value.IsBool()) return typeError(member, "true or false");
  field = value.GetBool();
  return {};
}

// A number written without a fraction or an exponent, within int64.
Status readInt64(const Value& value, std::string_view member, int64_t& field) {
  if (value.IsNull()) return {};
  if (!value.IsInt64()) return typeError(member, "a whole number");
  field = value.GetInt64();
  return {};
}

template <typename Record>
using MemberReader = std::function<Status(const Value&, Record&)>;

template <typename Record>
struct MemberRule {
  std::string_view name;
  MemberReader<Record> read;
};

// Compares exact spellings: "name" and "Name" each count as a first appearance. `at` must come
// from `object`, or the loop misses its end.
bool seenBefore(const Value& object, const Value::ConstMemberIterator& at) {
  for (auto member = object.MemberBegin(); member != at; ++member) {
    if (json::textOf(member->name) == json::textOf(at->name)) return true;
  }
  return false;
}

// Each name, in the order of its first appearance and with its last value, goes to the field
// whose name matches exactly or, failing that, without regard to case; so a later duplicate
// wins, spelt alike or not.
template <typename Record, std::size_t N>
Status readObject(const Value& object, std::string_view what, const MemberRule<Record> (&rules)[N],
                  Record& record) {
  // Null passes as an object without members, so a null unit in the list becomes a default one:
  // empty key, not enabled.
  if (object.IsNull()) return {};
  if (!object.IsObject()) return typeError(what, "an object");
  for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
    if (seenBefore(object, member)) continue;
    std::string_view key = json::textOf(member->name);
    const MemberRule<Record>* match = nullptr;
    for (const auto& rule : rules) {
      if (rule.name == key) match = &rule;
    }
    // Takes effect only when no rule matched exactly. With "enabled": true followed by "Enabled":
    // false, both reach the same field and false stays.
    for (const auto& rule : rules) {
      if (match == nullptr && equalFoldAscii(rule.name, key)) match = &rule;
    }
    // An unknown member has no place in the record, so the next save writes the file without it.
    if (match == nullptr) continue;
    if (Status status = match->read(*json::lastMember(object, key), record); !status) return status;
  }
  return {};
}

Status readUnit(const Value& value, UnitConfig& unit) {
  static const MemberRule<UnitConfig> rules[] = {
      {"apiKey", [](const Value& v, UnitConfig& u) { return readText(v, "apiKey", u.APIKey); }},
      {"name", [](const Value& v, UnitConfig& u) { return readText(v, "name", u.Name); }},
      {"unitId", [](const Value& v, UnitConfig& u) { return readInt64(v, "unitId", u.UnitID); }},
      {"enabled", [](const Value& v, UnitConfig& u) { return readBool(v, "enabled", u.Enabled); }},
  };
  return readObject(value, "units[]", rules, unit);
}

Status readUnits(const Value& value, std::vector<UnitConfig>& units) {
  if (value.IsNull()) {
    // Unlike the readers above, null empties the field here: "units" followed by "Units": null
    // leaves no units.
    units.clear();
    return {};
  }
  if (!value.IsArray()) return typeError("units", "an array");
  // Filled aside and moved in only when every element was read, so a failure leaves `units` as it
  // was. The list is replaced, not extended.
  std::vector<UnitConfig> read(value.Size());
  for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
    if (Status status = readUnit(value[i], read[i]); !status) return status;
  }
  units = std::move(read);
  return {};
}

}  // namespace

// Of a unit's key fields only APIKey is written, so the caller must first put the form meant for
// the file there.
std::string encodeConfig(const Config& config) {
  std::string out = "{\n";
  appendMember(out, 1, "serverUrl", jsonText(config.ServerURL), false);
  appendMember(out, 1, "units", unitsText(config.Units), false);
  appendMember(out, 1, "autoStart", boolText(config.AutoStart), false);
  appendMember(out, 1, "showNotify", boolText(config.ShowNotify), true);
  out += "}";
  return out;
}

Result<Config> decodeConfig(std::string_view json) {
  json::Document document;
  if (Status read = json::readDocument(json, document, "settings"); !read) return read.error();
  static const MemberRule<Config> rules[] = {
      {"serverUrl",
       [](const Value& v, Config& c) { return readText(v, "serverUrl", c.ServerURL); }},
      {"units", [](const Value& v, Config& c) { return readUnits(v, c.Units); }},
      {"autoStart",
       [](const Value& v, Config& c) { return readBool(v, "autoStart", c.AutoStart); }},
      {"showNotify",
       [](const Value& v, Config& c) { return readBool(v, "showNotify", c.ShowNotify); }},
  };
  // Members absent from the text keep these defaults: both flags false, no units and an empty
  // ServerURL, which LoadConfig then fills.
  Config config;
  if (Status status = readObject(document, "the settings", rules, config); !status) {
    return status.error();
  }
  return config;
}

}  // namespace torvak
