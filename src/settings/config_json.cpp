#include "settings/config_json.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace torvak {

namespace {

using Json = nlohmann::ordered_json;

// ---- encoding ----

void appendMember(std::string& out, int depth, std::string_view key, const std::string& value,
                  bool last) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  appendJsonString(out, key);
  out += ": ";
  out += value;
  out += last ? "\n" : ",\n";
}

std::string jsonText(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

void appendUnit(std::string& out, const UnitConfig& unit, bool last) {
  out += "    {\n";
  appendMember(out, 3, "apiKey", jsonText(unit.APIKey), false);
  if (!unit.Name.empty()) appendMember(out, 3, "name", jsonText(unit.Name), false);
  if (unit.UnitID != 0) appendMember(out, 3, "unitId", std::to_string(unit.UnitID), false);
  appendMember(out, 3, "enabled", boolText(unit.Enabled), true);
  out += last ? "    }\n" : "    },\n";
}

std::string unitsText(const std::vector<UnitConfig>& units) {
  if (units.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < units.size(); ++i) appendUnit(out, units[i], i + 1 == units.size());
  out += "  ]";
  return out;
}

// ---- decoding ----

Error typeError(std::string_view member, std::string_view expected) {
  return Error{ErrorKind::Parse, "settings: member \"" + std::string(member) + "\" must be " +
                                     std::string(expected)};
}

Status readText(const Json& value, std::string_view member, std::string& field) {
  if (value.is_null()) return {};
  if (!value.is_string()) return typeError(member, "a text");
  field = value.get<std::string>();
  return {};
}

Status readBool(const Json& value, std::string_view member, bool& field) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return typeError(member, "true or false");
  field = value.get<bool>();
  return {};
}

Status readInt64(const Json& value, std::string_view member, int64_t& field) {
  if (value.is_null()) return {};
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    field = value.get<int64_t>();
    return {};
  }
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    field = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  return typeError(member, "a whole number");
}

template <typename Record>
using MemberReader = std::function<Status(const Json&, Record&)>;

template <typename Record>
struct MemberRule {
  std::string_view name;
  MemberReader<Record> read;
};

// Each member, in document order, goes to the field whose name matches exactly or, failing
// that, without regard to case; so a later duplicate wins.
template <typename Record, std::size_t N>
Status readObject(const Json& object, std::string_view what, const MemberRule<Record> (&rules)[N],
                  Record& record) {
  if (object.is_null()) return {};
  if (!object.is_object()) return typeError(what, "an object");
  for (const auto& [key, value] : object.items()) {
    const MemberRule<Record>* match = nullptr;
    for (const auto& rule : rules) {
      if (rule.name == key) match = &rule;
    }
    for (const auto& rule : rules) {
      if (match == nullptr && equalFoldAscii(rule.name, key)) match = &rule;
    }
    if (match == nullptr) continue;
    if (Status status = match->read(value, record); !status) return status;
  }
  return {};
}

Status readUnit(const Json& value, UnitConfig& unit) {
  static const MemberRule<UnitConfig> rules[] = {
      {"apiKey", [](const Json& v, UnitConfig& u) { return readText(v, "apiKey", u.APIKey); }},
      {"name", [](const Json& v, UnitConfig& u) { return readText(v, "name", u.Name); }},
      {"unitId", [](const Json& v, UnitConfig& u) { return readInt64(v, "unitId", u.UnitID); }},
      {"enabled", [](const Json& v, UnitConfig& u) { return readBool(v, "enabled", u.Enabled); }},
  };
  return readObject(value, "units[]", rules, unit);
}

Status readUnits(const Json& value, std::vector<UnitConfig>& units) {
  if (value.is_null()) {
    units.clear();
    return {};
  }
  if (!value.is_array()) return typeError("units", "an array");
  std::vector<UnitConfig> read(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (Status status = readUnit(value[i], read[i]); !status) return status;
  }
  units = std::move(read);
  return {};
}

}  // namespace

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
  Json document;
  try {
    document = Json::parse(sanitizeJsonInput(json));
  } catch (const Json::exception& e) {
    return Error{ErrorKind::Parse, std::string("settings: ") + e.what()};
  }
  static const MemberRule<Config> rules[] = {
      {"serverUrl", [](const Json& v, Config& c) { return readText(v, "serverUrl", c.ServerURL); }},
      {"units", [](const Json& v, Config& c) { return readUnits(v, c.Units); }},
      {"autoStart", [](const Json& v, Config& c) { return readBool(v, "autoStart", c.AutoStart); }},
      {"showNotify",
       [](const Json& v, Config& c) { return readBool(v, "showNotify", c.ShowNotify); }},
  };
  Config config;
  if (Status status = readObject(document, "the settings", rules, config); !status) {
    return status.error();
  }
  return config;
}

}  // namespace torvak
