/*
 * Checks the scanners that pull states, notes, counts and numbers out of an mServer's answer in
 * place of regular expressions. A table from pattern names to scanners lets the written cases, the
 * reference file and the huge texts all drive the same functions. The written cases settle which
 * of several candidates wins, the reference file compares with a real regular expression engine,
 * and the huge texts guard the running time. The last two tests cover finders that read tags with
 * their quoting instead of following a pattern.
 */
#include "bridge/response_patterns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_support.h"

namespace torvak {
namespace {

using Finder = std::function<std::optional<std::string_view>(std::string_view)>;

// The scanners by the names of the patterns they stand for.
const std::pair<const char*, Finder> kFinders[] = {
    {"R1", findItemErrorNoteAfterState},
    {"R2", findItemErrorNoteBeforeState},
    {"R3", findPackState},
    {"R4", findImportedCount},
    {"R5", findDocumentNumber},
    {"R6", findRecordId},
    {"R7", findImportNote},
};

const Finder& finder(std::string_view name) {
  // Bound by reference: the function returns a reference to the table's own entry, and one to a
  // copy would dangle.
  for (const auto& [finderName, find] : kFinders) {
    if (name == finderName) return find;
  }
  throw std::logic_error("no such pattern");
}

// The quotes keep an empty capture, shown as "", apart from no match at all.
std::string shown(const std::optional<std::string_view>& capture) {
  return capture ? "\"" + std::string(*capture) + "\"" : "no match";
}

TEST(ResponsePatterns, FindWhatTheLeftmostMatchCaptures) {
  // R1 wants the state before the note, R2 the note before the state. R3 also accepts an item's
  // tag, since its name begins like the pack's: a pack without a state followed by an item in
  // error gives "error".
  struct Case {
    const char* pattern;
    std::string text;
    // An absent capture and an empty one are different answers: R1 may capture "", while R3 passes
    // over an empty state and takes "warning" or "ok" from the same tag. For R4 and R6 the digits
    // must fill the whole value, so "12a" is skipped, and "007" keeps its zeros.
    std::optional<std::string> capture;
  } cases[] = {
      {"R1", R"(<rsp:responsePackItem id="1" state="error" note="Chyba">)", "Chyba"},
      {"R1", R"(<rsp:responsePackItem note="n" state="error">)", std::nullopt},
      {"R1", R"(<rsp:responsePackItem state="error"><x note="far">)", std::nullopt},
      // The greedy [^>]* takes the last note in the tag; the note's value may hold '>'.
      {"R1", R"(<rsp:responsePackItem state="error" note="a" note="b>c">)", "b>c"},
      {"R1", R"(<rsp:responsePackItem state="error" note="a" note="open)", "a"},
      {"R1", "<rsp:responsePackItem state=\"error\" note=\"\">", ""},
      {"R1", R"(<rsp:responsePackItem state="ok"><rsp:responsePackItem state="error" note="2">)",
       "2"},
      {"R2", R"(<rsp:responsePackItem note="a>b" state="error">)", "a>b"},
      {"R2", R"(<rsp:responsePackItem note="a">b" state="error">)", std::nullopt},
      {"R2", R"(<rsp:responsePackItem note="x" note="y" state="error">)", "y"},
      {"R2", R"(<rsp:responsePackItem note="x" state="error" note="y">)", "x"},
      // The last note's value swallows the state's opening quote; the one before it matches.
      {"R2", R"(<rsp:responsePackItem note="a" note="b state="error">)", "a"},
      {"R2", R"(<rsp:responsePackItem note="a" state="error" note="b>c" state="error">)", "b>c"},
      {"R3", R"(<rsp:responsePack version="2.0" state="ok">)", "ok"},
      {"R3", R"(<rsp:responsePack version="2.0"><rsp:responsePackItem state="error">)", "error"},
      {"R3", R"(<rsp:responsePack state="" state="warning">)", "warning"},
      {"R3", R"(<rsp:responsePack state="">)", std::nullopt},
      {"R3", R"(<rsp:responsePack state="ok" state="">)", "ok"},
      {"R4", R"(imported="x" imported="007")", "007"},
      {"R4", R"(imported="12a" imported="3")", "3"},
      {"R5", "<rdc:number>105</rdc:number>", "105"},
      {"R5", "<rdc:number></rdc:number><rdc:number>2\n3</rdc:number>", "2\n3"},
      {"R5", "<rdc:number>1<b></rdc:number>", std::nullopt},
      {"R6", "<rdc:id>12a</rdc:id><rdc:id>88</rdc:id>", "88"},
      {"R7", "<rdc:note>a &amp; b</rdc:note>", "a &amp; b"},
  };
  for (const Case& c : cases) {
    auto capture = finder(c.pattern)(c.text);
    // The capture is a view into the text; it is copied to compare with the expected string.
    std::optional<std::string> got = capture ? std::optional<std::string>(*capture) : std::nullopt;
    EXPECT_EQ(got, c.capture) << c.pattern << " on " << c.text;
  }
}

// Python's re on random texts (tests/peers/peer_response_patterns.py).
TEST(ResponsePatterns, AgreeWithABacktrackingEngineOnRandomTexts) {
  std::optional<std::string> path = testing::peerFilePath("TORVAK_PEER_PATTERN_CASES");
  if (!path) GTEST_SKIP() << "no reference cases (run beside the peers)";
  // An unreadable file becomes an empty stream. The loop then compares nothing, and the count
  // checked at the end fails the test instead of letting it pass.
  std::istringstream lines(testing::readFile(*path).value_or(""));
  std::string seed, line;
  // The first line holds the seed, repeated in each failure to tell which random set it came from.
  // Each further line is a JSON object with the text and, under each pattern's name, its capture
  // or null.
  std::getline(lines, seed);
  int compared = 0;
  while (std::getline(lines, line)) {
    nlohmann::json reference = nlohmann::json::parse(line);
    // Has to outlive the loop below, because the captures are views into it.
    std::string text = reference["text"];
    for (const auto& [name, find] : kFinders) {
      std::optional<std::string_view> capture = find(text);
      const nlohmann::json& expected = reference[name];
      std::string want =
          expected.is_null() ? "no match" : "\"" + expected.get<std::string>() + "\"";
      ASSERT_EQ(shown(capture), want) << name << " on " << text << " (seed " << seed << ")";
    }
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

TEST(ResponsePatterns, StayLinearOnHugeAnswers) {
  // Shapes that make a backtracking engine quadratic or deep: many item tags in one region,
  // many regions whose note value never closes, and a long run of digits.
  std::string items;
  // No '>' occurs anywhere, so all 200,000 tags share one region. An engine that scanned on from
  // each of them to the end would pass about 20 billion tags.
  for (int i = 0; i < 200000; ++i) items += "<rsp:responsePackItem note=\"x\" ";
  std::string regions;
  for (int i = 0; i < 200000; ++i) regions += "<rsp:responsePackItem note=\"> ";
  std::string digits = "imported=\"" + std::string(5'000'000, '7');
  // Many empty states in one tag before one whose value never closes.
  std::string states = "<rsp:responsePack ";
  for (int i = 0; i < 400000; ++i) states += "state=\"\" ";
  states += "state=\"" + std::string(5'000'000, 'x');
  for (const std::string* text : {&items, &regions, &digits, &states}) {
    // Only the absence of a match is checked. A scanner that is no longer linear shows by the time
    // the test takes.
    for (const auto& [name, find] : kFinders) EXPECT_FALSE(find(*text).has_value()) << name;
  }
  // Many states in error before one note whose value never closes.
  std::string errors = "<rsp:responsePackItem ";
  // Here the state is found at once and again 400,000 times, so a scanner that searched for the
  // note's closing quote anew from each state would read the five million characters as often.
  for (int i = 0; i < 400000; ++i) errors += "state=\"error\" ";
  errors += "note=\"" + std::string(5'000'000, 'x');
  EXPECT_FALSE(findItemErrorNoteAfterState(errors).has_value());
  EXPECT_FALSE(findItemErrorNoteBeforeState(errors).has_value());
}

TEST(ResponsePatterns, PackNoteIsTheAttributeOfThePackTagItself) {
  // The attribute's name must match whole, so xnote does not count, but spaces around '=' and
  // single quotes are accepted. A '>' inside a quoted value does not end the tag, and an item's
  // note is never taken for the pack's.
  struct Case {
    std::string text;
    std::optional<std::string> note;
  } cases[] = {
      {"<rsp:responsePack\n  state=\"error\"\n  note=\"Uživatel není oprávněn\"\n  "
       "xmlns:rsp=\"u\">",
       "Uživatel není oprávněn"},
      {"<rsp:responsePack id='1' note='single'>", "single"},
      {"<rsp:responsePack state=\"ok\"><rsp:responsePackItem note=\"item\"/>", std::nullopt},
      {"<rsp:responsePackItem note=\"item\"/>", std::nullopt},
      {"<rsp:responsePack xnote=\"no\" note = \"yes\">", "yes"},
      {"<rsp:responsePack a=\"x > y\" note=\"after\">", "after"},
      {"<rsp:responsePack note=\"unclosed", std::nullopt},
  };
  for (const Case& c : cases) {
    auto note = findPackNoteAttribute(c.text);
    std::optional<std::string> got = note ? std::optional<std::string>(*note) : std::nullopt;
    EXPECT_EQ(got, c.note) << c.text;
  }
}

TEST(ResponsePatterns, ItemInErrorIsTheFirstItemTagSayingSo) {
  struct Case {
    const char* what;
    std::string text;
    // State values match in any case and with either quote. An error state written inside another
    // attribute's value does not count, so that row finds nothing.
    bool found;
    std::optional<std::string> note;
    // Runs from the end of the item's start tag to its end tag or, if that is missing, to the next
    // item: "body" in the third row. It is empty for a self-closing tag and for one cut short,
    // which is still found by its state.
    std::string content;
  } cases[] = {
      {"without note, empty",
       R"(<rsp:responsePack state="ok"><rsp:responsePackItem id="1" state="error"/>)", true,
       std::nullopt, ""},
      {"single quotes, capitals, content up to the end tag",
       "<rsp:responsePackItem state='ERROR' note='x'><rdc:note>d</rdc:note></rsp:responsePackItem>"
       "<rsp:responsePackItem state=\"error\" note=\"second\"/>",
       true, "x", "<rdc:note>d</rdc:note>"},
      {"content up to the next item when the end tag is missing",
       "<rsp:responsePackItem state=\"ok\"/><rsp:responsePackItem state = \"error\" >body"
       "<rsp:responsePackItem state=\"ok\">",
       true, std::nullopt, "body"},
      {"a tag inside a value is no tag",
       R"(<rsp:responsePackItem note='<rsp:responsePackItem state="error">' state="ok"/>)", false,
       std::nullopt, ""},
      {"other elements", R"(<rsp:responsePack state="error"><rsp:responsePackItems state="error">)",
       false, std::nullopt, ""},
      {"a tag cut short after its state", R"(<rsp:responsePackItem state="error" note="n)", true,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<ItemInError> item = findItemInError(c.text);
    ASSERT_EQ(item.has_value(), c.found) << c.what;
    // The assertion above has already compared presence with the expectation, so an absent item is
    // right here and has nothing more to check.
    if (!item) continue;
    std::optional<std::string> note;
    if (item->note) note = std::string(*item->note);
    EXPECT_EQ(note, c.note) << c.what;
    EXPECT_EQ(item->content, c.content) << c.what;
  }
}

}  // namespace
}  // namespace torvak
