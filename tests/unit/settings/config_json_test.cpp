/*
 * Fixes the JSON form of the settings record in both directions, working on texts in memory
 * without any file. Encoding is held against literal texts, so member order, indentation, escapes
 * and left-out members all count. Decoding gets handwritten JSON that shows what is forgiven and
 * what is refused. Round trips compare encoded texts instead of records, which covers the written
 * members in one step. The last test leaves JSON aside and checks how a record takes in new units.
 */
#include "settings/config_json.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

Config typicalConfig() {
  Config config;
  config.ServerURL = "wss://app.torvak.cz/api/agent/ws";
  // One unit has all members and a name with characters to escape; the next has an empty name and
  // id 0, the values that are left out when writing.
  config.Units.push_back({"tv_1234567890", "Účetní <s.r.o.> & syn", 42, true, {}});
  config.Units.push_back({"tv_abcdefghij", "", 0, false, {}});
  config.AutoStart = true;
  config.ShowNotify = false;
  return config;
}

TEST(ConfigJson, WritesTheFileLayout) {
  EXPECT_EQ(encodeConfig(typicalConfig()),
            "{\n"
            "  \"serverUrl\": \"wss://app.torvak.cz/api/agent/ws\",\n"
            "  \"units\": [\n"
            "    {\n"
            "      \"apiKey\": \"tv_1234567890\",\n"
            "      \"name\": \"Účetní \\u003cs.r.o.\\u003e \\u0026 syn\",\n"
            "      \"unitId\": 42,\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    {\n"
            "      \"apiKey\": \"tv_abcdefghij\",\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  ],\n"
            "  \"autoStart\": true,\n"
            "  \"showNotify\": false\n"
            "}");
}

// The file is read by people and by other versions of the agent: its bytes stay as they are,
// whatever the texts hold, and what is read back is written back the same.
TEST(ConfigJson, TheFileKeepsItsBytes) {
  // Mixes quotes, a backslash, control characters, DEL, the separators U+2028 and U+2029, two
  // bytes that are not UTF-8, and a character outside the 16-bit range.
  const std::string awkward =
      "Účetní \"Novák\" \\ / <s.r.o.> & syn\n\r\t\b\x01\x1f\x7f \u2028\u2029 \xff\xfe 😀 end";
  Config config;
  config.ServerURL = "wss://example.test/api/agent/ws?a=1&b=<2>";
  config.Units.push_back({"tv_" + awkward, awkward, INT64_MIN, true, {}});
  config.Units.push_back({"tv_2222222222", "", 0, false, {}});
  config.Units.push_back({"tv_3333333333", "Kancelář", INT64_MAX, true, {}});
  config.AutoStart = true;
  config.ShowNotify = true;
  const std::string text =
      R"(Účetní \"Novák\" \\ / \u003cs.r.o.\u003e \u0026 syn\n\r\t\u0008\u0001\u001f)"
      "\x7f"
      R"( \u2028\u2029 \ufffd\ufffd 😀 end)";
  const std::string expected =
      "{\n"
      "  \"serverUrl\": \"wss://example.test/api/agent/ws?a=1\\u0026b=\\u003c2\\u003e\",\n"
      "  \"units\": [\n"
      "    {\n"
      "      \"apiKey\": \"tv_" +
      text +
      "\",\n"
      "      \"name\": \"" +
      text +
      "\",\n"
      "      \"unitId\": -9223372036854775808,\n"
      "      \"enabled\": true\n"
      "    },\n"
      "    {\n"
      "      \"apiKey\": \"tv_2222222222\",\n"
      "      \"enabled\": false\n"
      "    },\n"
      "    {\n"
      "      \"apiKey\": \"tv_3333333333\",\n"
      "      \"name\": \"Kancelář\",\n"
      "      \"unitId\": 9223372036854775807,\n"
      "      \"enabled\": true\n"
      "    }\n"
      "  ],\n"
      "  \"autoStart\": true,\n"
      "  \"showNotify\": true\n"
      "}";
  ASSERT_EQ(encodeConfig(config), expected);

  Result<Config> read = decodeConfig(expected);
  ASSERT_TRUE(read.ok()) << read.error().text;
  // What is not UTF-8 was written as U+FFFD, and is read so; the rest comes back as it was.
  const std::string readBack =
      "Účetní \"Novák\" \\ / <s.r.o.> & syn\n\r\t\b\x01\x1f\x7f "
      "\u2028\u2029 \uFFFD\uFFFD 😀 end";
  EXPECT_EQ(read.value().ServerURL, config.ServerURL);
  ASSERT_EQ(read.value().Units.size(), 3u);
  EXPECT_EQ(read.value().Units[0].APIKey, "tv_" + readBack);
  EXPECT_EQ(read.value().Units[0].Name, readBack);
  EXPECT_EQ(read.value().Units[0].UnitID, INT64_MIN);
  EXPECT_EQ(read.value().Units[2].UnitID, INT64_MAX);
  std::string again = expected;
  // The record now holds real U+FFFD characters, which are valid and so written as UTF-8, not as
  // escapes. The six characters of each escape are swapped for that; with two in the key and two
  // in the name the loop makes four replacements, and it ends because the new text contains no
  // backslash.
  for (std::size_t at; (at = again.find("\\ufffd")) != std::string::npos;) {
    again.replace(at, 6, "\uFFFD");
  }
  EXPECT_EQ(encodeConfig(read.value()), again);
}

TEST(ConfigJson, WritesNoUnitsAsAnEmptyArray) {
  Config config;
  config.ShowNotify = true;
  // The encoder writes the empty address as it is; the default address is put in by SaveConfig,
  // not here. Having no units gives [] and never null.
  EXPECT_EQ(encodeConfig(config),
            "{\n  \"serverUrl\": \"\",\n  \"units\": [],\n  \"autoStart\": false,\n"
            "  \"showNotify\": true\n}");
}

TEST(ConfigJson, WritesNegativeAndLargeUnitIds) {
  Config config;
  config.Units.push_back({"k", "", -7, true, {}});
  // The largest id needs all 63 bits. Passing through a double, which holds 53, would turn it into
  // 9223372036854775808.
  config.Units.push_back({"l", "", INT64_MAX, true, {}});
  std::string json = encodeConfig(config);
  // The comma in the searched text makes sure that the number ends there and has no further
  // digits.
  EXPECT_NE(json.find("\"unitId\": -7,"), std::string::npos);
  EXPECT_NE(json.find("\"unitId\": 9223372036854775807,"), std::string::npos);
}

TEST(ConfigJson, ReadsBackWhatItWrites) {
  Config original = typicalConfig();
  // Fills the name that is otherwise left out, using characters that can only survive if escaping
  // and unescaping match.
  original.Units[1].Name = "Line\nbreak \"quoted\" \u2028 \x01";
  Result<Config> decoded = decodeConfig(encodeConfig(original));
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(encodeConfig(decoded.value()), encodeConfig(original));
}

struct DecodeCase {
  const char* what;
  std::string json;
  std::string serverUrl;
  std::size_t units;
  bool autoStart, showNotify;
};

TEST(ConfigJson, DecodesLeniently) {
  // A missing member gives the zero value, so showNotify is false here although a missing file
  // gives true. A value is checked for its type only if it counts: the 5 is dropped for the later
  // "serverUrl" spelt the same, and 1e400 is skipped because nothing reads that member.
  const DecodeCase cases[] = {
      {"empty object", "{}", "", 0, false, false},
      {"null document", "null", "", 0, false, false},
      {"units null", R"({"units":null,"showNotify":true})", "", 0, false, true},
      {"keys in other case", R"({"SERVERURL":"wss://x","Units":[{}],"AUTOSTART":true})", "wss://x",
       1, true, false},
      {"unknown members", R"({"serverUrl":"a","extra":{"deep":[1,2]},"x":null})", "a", 0, false,
       false},
      {"null leaves zero", R"({"serverUrl":null,"autoStart":null,"showNotify":null})", "", 0, false,
       false},
      {"later duplicate wins", R"({"serverUrl":"a","serverUrl":"b"})", "b", 0, false, false},
      {"later folded duplicate wins", R"({"serverUrl":"a","SERVERURL":"b"})", "b", 0, false, false},
      {"white space around", " \n\t{\"autoStart\":true}\r\n ", "", 0, true, false},
      {"a duplicate spelt alike replaces an earlier value of the wrong type",
       R"({"serverUrl":5,"autoStart":true,"serverUrl":"a"})", "a", 0, true, false},
      {"a number beyond a double in an unknown member", R"({"n":1e400,"serverUrl":"a"})", "a", 0,
       false, false},
  };
  for (const DecodeCase& c : cases) {
    Result<Config> config = decodeConfig(c.json);
    ASSERT_TRUE(config.ok()) << c.what << ": " << config.error().text;
    EXPECT_EQ(config.value().ServerURL, c.serverUrl) << c.what;
    EXPECT_EQ(config.value().Units.size(), c.units) << c.what;
    EXPECT_EQ(config.value().AutoStart, c.autoStart) << c.what;
    EXPECT_EQ(config.value().ShowNotify, c.showNotify) << c.what;
  }
}

TEST(ConfigJson, DecodesUnits) {
  // Member names match in any letter case. The null entry is not skipped: it becomes a unit with
  // nothing set, which is why four units are expected.
  Result<Config> config = decodeConfig(R"({"units":[
      {"apiKey":"tv_a","name":"A","unitId":-3,"enabled":true},
      {"APIKEY":"tv_b","UnitId":9223372036854775807},
      {"apiKey":"tv_c","name":null,"enabled":null,"color":"red"},
      null]})");
  ASSERT_TRUE(config.ok()) << config.error().text;
  const auto& units = config.value().Units;
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].APIKey, "tv_a");
  EXPECT_EQ(units[0].Name, "A");
  EXPECT_EQ(units[0].UnitID, -3);
  EXPECT_TRUE(units[0].Enabled);
  EXPECT_EQ(units[1].APIKey, "tv_b");
  EXPECT_EQ(units[1].UnitID, INT64_MAX);
  EXPECT_FALSE(units[1].Enabled) << "a unit without \"enabled\" is disabled";
  EXPECT_EQ(units[2].Name, "");
  EXPECT_FALSE(units[2].Enabled);
  EXPECT_EQ(units[3].APIKey, "");
}

TEST(ConfigJson, ReadsBrokenTextAsReplacementCharacters) {
  Result<Config> config =
      decodeConfig("{\"units\":[{\"apiKey\":\"k\",\"name\":\"a\xff\\ud800b\"}]}");
  ASSERT_TRUE(config.ok()) << config.error().text;
  EXPECT_EQ(config.value().Units[0].Name, "a\uFFFD\uFFFDb");
}

TEST(ConfigJson, RefusesWhatIsNotASettingsRecord) {
  // An id must be written as a plain integer: 1e3 is refused although its value is whole, and
  // 9223372036854775808 is one more than 64 signed bits hold. The 5 is not forgiven when the later
  // duplicate is spelt in another case, unlike a duplicate spelt the same. An empty text is an
  // error too, so an empty file is not taken for default settings.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"white space only", "  \n"},
      {"syntax error", R"({"serverUrl":"a",})"},
      {"cut short", R"({"units":[{"apiKey":"tv_)"},
      {"trailing data", R"({} x)"},
      {"two documents", R"({}{})"},
      {"array document", R"([])"},
      {"text for a flag", R"({"autoStart":"true"})"},
      {"number for a text", R"({"serverUrl":5})"},
      {"text for an id", R"({"units":[{"unitId":"5"}]})"},
      {"fraction for an id", R"({"units":[{"unitId":1.5}]})"},
      {"exponent for an id", R"({"units":[{"unitId":1e3}]})"},
      {"id beyond 64 bits", R"({"units":[{"unitId":9223372036854775808}]})"},
      {"number for a flag", R"({"units":[{"enabled":1}]})"},
      {"object for units", R"({"units":{}})"},
      {"text for a unit", R"({"units":["tv_a"]})"},
      {"a wrong type under a name spelt otherwise than its duplicate",
       R"({"serverUrl":5,"SERVERURL":"a"})"},
      {"a number beyond a double for an id", R"({"units":[{"unitId":1e400}]})"},
  };
  for (const auto& [what, json] : cases) {
    Result<Config> config = decodeConfig(json);
    ASSERT_FALSE(config.ok()) << what;
    EXPECT_EQ(config.error().kind, ErrorKind::Parse) << what;
  }
}

TEST(Config, AddUnitAppendsOnlyNewKeys) {
  Config config;
  EXPECT_FALSE(config.HasUnits());
  EXPECT_TRUE(config.AddUnit("tv_1111111111"));
  EXPECT_TRUE(config.AddUnit("tv_2222222222"));
  EXPECT_FALSE(config.AddUnit("tv_1111111111"));
  EXPECT_TRUE(config.AddUnit("TV_1111111111")) << "keys compare byte for byte";
  EXPECT_TRUE(config.AddUnit(" tv_1111111111")) << "AddUnit does not trim";
  // Five calls with one duplicate refused leave four units, in the order they were added.
  ASSERT_EQ(config.Units.size(), 4u);
  EXPECT_EQ(config.Units[0].APIKey, "tv_1111111111");
  EXPECT_EQ(config.Units[1].APIKey, "tv_2222222222");
  // A unit added by key alone starts enabled, whereas one decoded without "enabled" is disabled.
  EXPECT_TRUE(config.Units[1].Enabled);
  EXPECT_EQ(config.Units[1].UnitID, 0);
  EXPECT_TRUE(config.HasUnits());
}

}  // namespace
}  // namespace torvak
