/*
 * Checks how the text of an mServer's answer becomes a result, first on recorded answers and then
 * on short fragments that each show one rule. The samples are decoded from Windows-1250 first, so
 * the parser works on UTF-8. Most fragments lack their end tags: the parser looks for particular
 * tags and attributes and does not ask for well-formed XML. HTTPStatus is expected to stay 0,
 * because the parser sees no status line.
 */
#include "bridge/parse_response.h"

#include <gtest/gtest.h>

#include "bridge/codepage.h"
#include "test_support.h"

namespace torvak {
namespace {

// Real mServer answers, as POHODA wrote them (Windows-1250).
std::string sample(const std::string& name) {
  std::optional<std::string> bytes = testing::readFile(std::string(TORVAK_SAMPLES_DIR) + "/" + name);
  // Does not stop the test: a missing file is reported by name, and the empty text used in its
  // place then fails the caller's checks too.
  EXPECT_TRUE(bytes.has_value()) << name;
  return convertFromWin1250(bytes.value_or(""));
}

TEST(ParseResponse, ReadsRealAnswers) {
  MServerResult ok = parseResponse(sample("01-import-ok-three-invoices-id-number.xml"));
  EXPECT_TRUE(ok.Success);
  EXPECT_FALSE(ok.DocumentNumber.empty());
  EXPECT_FALSE(ok.PohodaID.empty());
  EXPECT_EQ(ok.Message, "Dokument úspěšně importován jako " + ok.DocumentNumber);
  EXPECT_EQ(ok.Error, "");

  MServerResult refusedItem = parseResponse(sample("02-import-error-pack-and-item-no-details.xml"));
  // Neither the pack nor the item gives a reason here, so the general sentence is the error.
  EXPECT_FALSE(refusedItem.Success);
  EXPECT_EQ(refusedItem.Error, "Import se nezdařil");

  // The whole pack refused: the reason is only in the pack's note attribute.
  MServerResult refusedPack = parseResponse(sample("05-pack-error-user-not-allowed-to-import-xml.xml"));
  EXPECT_FALSE(refusedPack.Success);
  EXPECT_EQ(refusedPack.Error, "Uživatel není oprávnen importovat XML soubory.");

  MServerResult unknownRequest = parseResponse(sample("06-item-error-note-unknown-request.xml"));
  EXPECT_FALSE(unknownRequest.Success);
  EXPECT_TRUE(unknownRequest.Error.starts_with("Nezn")) << unknownRequest.Error;
  EXPECT_EQ(unknownRequest.HTTPStatus, 0);
}

TEST(ParseResponse, DecidesByItemsThenByThePackState) {
  // A pack state of ok counts in capitals too. A warning is a success only with a readable count
  // above zero: "01" reads as 1, while "0", a missing count and twenty nines, which overflow 64
  // bits, are failures.
  struct Case {
    const char* what;
    // Entities in a note attribute are decoded once and not again: "x &amp;lt; y" becomes "x &lt;
    // y", not "x < y". &quot; stays as written, and so does the whole text of an rdc:note element,
    // as in "a &lt; b".
    std::string answer;
    bool success;
    // An empty note means different things: on an item in error it gives an empty error, on a
    // failed pack the general sentence. An rdc:note goes before the pack's own note attribute.
    std::string error, message, number, id;
  } cases[] = {
      {"empty answer", "", false, "Import se nezdařil", "", "", ""},
      {"ok with number and id",
       R"(<rsp:responsePack state="ok"><rdc:number>105</rdc:number><rdc:id>88</rdc:id>)", true, "",
       "Dokument úspěšně importován jako 105", "105", "88"},
      {"ok without number", R"(<rsp:responsePack state="ok"><rdc:id>88</rdc:id>)", true, "",
       "Dokument úspěšně importován", "", "88"},
      {"OK in capitals", R"(<rsp:responsePack state="OK">)", true, "", "Dokument úspěšně importován",
       "", ""},
      {"warning, nothing imported", R"(<rsp:responsePack state="warning" imported="0">)", false,
       "Import se nezdařil", "", "", ""},
      {"warning without count", R"(<rsp:responsePack state="warning">)", false,
       "Import se nezdařil", "", "", ""},
      {"warning, one imported", R"(<rsp:responsePack state="warning" imported="01">)", true, "",
       "Dokument úspěšně importován", "", ""},
      {"count beyond 64 bits",
       R"(<rsp:responsePack state="warning" imported="99999999999999999999">)", false,
       "Import se nezdařil", "", "", ""},
      {"item in error, state first",
       R"(<rsp:responsePackItem state="error" note="A&#xA;&lt;x&gt; &amp;amp; &quot;">)", false,
       "A\n<x> &amp; &quot;", "", "", ""},
      {"item in error, note first",
       R"(<rsp:responsePackItem note="A&#xA;&lt;x&gt; &amp;amp; &quot;" state="error">)", false,
       "A\n<x> &amp; &quot;", "", "", ""},
      {"item in error, empty note", R"(<rsp:responsePackItem state="error" note="">)", false, "",
       "", "", ""},
      {"failed pack with an import note",
       R"(<rsp:responsePack state="error" note="pack"><rdc:note>a &lt; b</rdc:note>)", false,
       "a &lt; b", "", "", ""},
      {"failed pack with only its own note", R"(<rsp:responsePack state="error" note="x &amp;lt; y">)",
       false, "x &lt; y", "", "", ""},
      {"failed pack with an empty note", R"(<rsp:responsePack state="error" note="">)", false,
       "Import se nezdařil", "", "", ""},
  };
  // Each row checks every field, so a failure that left a message or a success that left an error
  // would show as well.
  for (const Case& c : cases) {
    MServerResult result = parseResponse(c.answer);
    EXPECT_EQ(result.Success, c.success) << c.what;
    EXPECT_EQ(result.Error, c.error) << c.what;
    EXPECT_EQ(result.Message, c.message) << c.what;
    EXPECT_EQ(result.DocumentNumber, c.number) << c.what;
    EXPECT_EQ(result.PohodaID, c.id) << c.what;
    EXPECT_EQ(result.HTTPStatus, 0) << c.what;
  }
}

}  // namespace
}  // namespace torvak
