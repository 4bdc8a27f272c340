/*
 * Checks how the head of an HTTP response is delimited and parsed, from raw bytes to either a
 * filled HttpHead or a Protocol error. Finding where the head ends is tested apart from parsing
 * it, and the parsing tests hand over one complete head at a time, closing empty line included.
 * The tables of good and bad lines vary one line per head, so a failure message that prints the
 * line names the culprit.
 */
#include "net/http_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace torvak {
namespace {

// The expected result is the offset just past the first empty line, so the second "\n\n" in
// "body\n\n" must not move it. CRLF and bare LF may be mixed, but the CR before the CRLF in
// "b\r\r\n" keeps that from counting as an empty line.
TEST(HttpHeadEnd, FindsTheEmptyLineWhereverTheSearchResumes) {
  struct Case {
    std::string head, rest;  // no head: the bytes hold no complete one
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "body"},
      {"HTTP/1.1 200 OK\nA: b\n\n", "body\n\n"},
      {"HTTP/1.1 200 OK\r\nA: b\n\r\n", ""},
      {"\r\n\r\n", ""},  // an empty status line, for the parser to refuse
      {"", "HTTP/1.1 200 OK\r\nA: b\r\n"},
      {"", "HTTP/1.1 200 OK\r\nA: b\r\n\r"},
      {"", "HTTP/1.1 200 OK\r\nA: b\r\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string bytes = c.head + c.rest;
    // npos is the largest size_t, so for incomplete bytes the std::min below yields bytes.size()
    // and each offset within them is tried as a starting point.
    std::size_t end = c.head.empty() ? std::string::npos : c.head.size();
    EXPECT_EQ(findHttpHeadEnd(bytes), end) << bytes;
    // A reader that searched a prefix before passes its size; the result must not change.
    for (std::size_t from = 0; from < std::min(bytes.size(), end); ++from) {
      EXPECT_EQ(findHttpHeadEnd(bytes, from), end) << bytes << " from " << from;
    }
  }
}

TEST(HttpHead, ParsesStatusLineAndFieldsInOrder) {
  // Blanks around a field value are dropped, while the double space inside the reason stays. Names
  // keep the case they were sent in, and bytes above ASCII pass through undecoded.
  Result<HttpHead> head = parseHttpHead(
      "HTTP/1.0 404 Not  Found\r\n"
      "Content-Type:text/xml; charset=windows-1250 \r\n"
      "X-Empty:\r\n"
      "set-cookie: a=1\r\n"
      "Set-Cookie: b=2\r\n"
      "X-Obs: \xe8\xe1st\r\n"
      "\r\n");
  ASSERT_TRUE(head.ok()) << head.error().text;
  EXPECT_EQ(head.value().minorVersion, 0);
  EXPECT_EQ(head.value().status, 404);
  EXPECT_EQ(head.value().reason, "Not  Found");
  std::vector<HttpHeader> expected = {{"Content-Type", "text/xml; charset=windows-1250"},
                                      {"X-Empty", ""},
                                      {"set-cookie", "a=1"},
                                      {"Set-Cookie", "b=2"},
                                      {"X-Obs", "\xe8\xe1st"}};
  EXPECT_EQ(head.value().headers, expected);
  // The lookup ignores case and returns the first of two equal names. It compares whole names, so
  // "Cookie" does not match the end of "Set-Cookie".
  EXPECT_EQ(*findHeader(head.value().headers, "SET-COOKIE"), "a=1");
  EXPECT_EQ(findHeader(head.value().headers, "Cookie"), nullptr);
}

TEST(HttpHead, AcceptsTheStatusLinesServersSend) {
  struct Case {
    std::string line;
    int status;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.1 200 ", 200, ""},
      {"HTTP/1.1 200", 200, ""},  // no SP before an empty reason
      {"HTTP/1.1 599 x\ty", 599, "x\ty"},
      {"HTTP/1.1 100 Continue", 100, "Continue"},
      {"HTTP/1.1 500 Chyba serveru \xc8", 500, "Chyba serveru \xc8"},
  };
  for (const Case& c : cases) {
    Result<HttpHead> head = parseHttpHead(c.line + "\r\n\r\n");
    ASSERT_TRUE(head.ok()) << c.line << ": " << head.error().text;
    EXPECT_EQ(head.value().status, c.status) << c.line;
    EXPECT_EQ(head.value().reason, c.reason) << c.line;
  }
}

TEST(HttpHead, RefusesMalformedStatusLines) {
  for (std::string_view line :
       {"", "HTTP/1.1", "HTTP/1.1 20 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 abc OK", "HTTP/1.1  200 OK",
        "HTTP/2 200 OK", "HTTP/2.0 200 OK", "http/1.1 200 OK", "HTTP/1.1 099 Low",
        "HTTP/1.1 600 High", "HTTP/1.1 200OK", "ICY 200 OK", " HTTP/1.1 200 OK",
        "HTTP/1.1 200 O\x01K", "<html>"}) {
    // The field after the status line is well formed, which leaves the status line as the sole
    // reason for the refusal.
    Result<HttpHead> head = parseHttpHead(std::string(line) + "\r\nA: b\r\n\r\n");
    ASSERT_FALSE(head.ok()) << line;
    EXPECT_EQ(head.error().kind, ErrorKind::Protocol) << line;
    EXPECT_NE(head.error().text.find("malformed HTTP status line"), std::string::npos)
        << head.error().text;
  }
}

TEST(HttpHead, RefusesMalformedHeaderLines) {
  // The folded line is refused because no field precedes it to continue, and "A: b\rc" because a
  // CR inside a value is not a line end.
  for (std::string_view line : {"No-Colon", ": no name", "Space Before: colon", "Tab\t: x",
                                "Bad(Name): x", " folded-first: x", "A: b\rc"}) {
    std::string bytes = "HTTP/1.1 200 OK\r\n" + std::string(line) + "\r\n\r\n";
    Result<HttpHead> head = parseHttpHead(bytes);
    ASSERT_FALSE(head.ok()) << line;
    EXPECT_EQ(head.error().kind, ErrorKind::Protocol) << line;
    EXPECT_NE(head.error().text.find("malformed HTTP header line"), std::string::npos)
        << head.error().text;
  }
  // The explicit length carries the NUL into the string, where a plain C string would stop at it:
  // 17 bytes of status line, 6 of field and 4 of line ends make 27.
  std::string withNul("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 27);
  EXPECT_FALSE(parseHttpHead(withNul).ok());
}

TEST(HttpHead, JoinsObsoleteFoldedLinesWithOneSpace) {
  Result<HttpHead> head = parseHttpHead(
      "HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\n\tthree \r\nX-Empty:\r\n more\r\n\r\n");
  ASSERT_TRUE(head.ok()) << head.error().text;
  // The joining space appears only between two non-empty parts, so the empty value continued by
  // "more" does not become " more".
  std::vector<HttpHeader> expected = {{"X-Long", "one two three"}, {"X-Empty", "more"}};
  EXPECT_EQ(head.value().headers, expected);
}

TEST(HttpHead, QuotesPeerBytesSafelyForErrorTexts) {
  EXPECT_EQ(quoteForError("abc"), "\"abc\"");
  // The length 7 keeps the embedded NUL. The quote and the backslash are written in hex too, so
  // neither can be mistaken for the closing quote or the start of an escape.
  EXPECT_EQ(quoteForError(std::string("a\"\\\r\n\0\xff", 7)),
            "\"a\\x22\\x5c\\x0d\\x0a\\x00\\xff\"");
  // The cut falls after 60 bytes of input; the dots come on top of those, inside the quotes.
  EXPECT_EQ(quoteForError(std::string(100, 'x')), "\"" + std::string(60, 'x') + "...\"");
}

}  // namespace
}  // namespace torvak
