/*
 * Feeds raw response bytes to HttpResponseParser and compares the outcome with a table of accepted
 * and refused answers. Each row goes through parse(), which drives feed(), done(), finish() and
 * take() in that order, and then through check(), which judges the result. The same rows are fed
 * whole, byte by byte and cut in two at each inner offset, because the outcome must not depend on
 * how the network splits the stream. Separate tests cover interim answers, the size limits on
 * heads and trailers, and a body of many chunks.
 */
#include "net/http_response_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace torvak {
namespace {

// Rows are aggregates filled by position, so a new field belongs at the end with a default;
// inserted earlier, it would shift the values of existing rows.
struct Answer {
  std::string name;
  std::string bytes;
  bool untilEof = false;  // complete only once the stream ends
  int status = 0;         // 0: the answer is refused
  std::string body;
  // Left empty, the headers are not compared at all, so an empty list does not claim that the
  // answer has none. When given, they must match in full and in order, with trailers after the
  // fields of the head.
  std::vector<HttpHeader> headers = {};
  std::string errorPart = {};  // for a refused answer, part of its text
  // Looked at only for refused answers. A stream that ends before its first byte is told apart
  // from a malformed one by the kind Closed.
  ErrorKind errorKind = ErrorKind::Protocol;
  // The bytes alone cannot tell that a response answers a HEAD request, so the parser has to be
  // told; otherwise it would wait for the 10 bytes that such a row announces.
  bool headRequest = false;
};

// The table is built once and lives until the program ends, so the string views that the tests cut
// from its bytes stay valid.
const std::vector<Answer>& answers() {
  // Chunk sizes are hexadecimal: "5", "1" and "00A" stand for 5, 1 and 10 bytes, which together
  // give the 16 bytes of "hello 0123456789". The size 10000000000000000 is 2^64, one more than 64
  // bits hold, so it is a bad size line, whereas FFFFFFFF parses and is refused as too large
  // before any data comes. Repeated lengths are accepted only when equal, and chunked coding wins
  // over a length of 100.
  static const std::vector<Answer> table = {
      {"content length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       false,
       200,
       "hello",
       {{"Content-Length", "5"}}},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, ""},
      {"repeated equal lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", false, 200,
       "abc"},
      {"bytes after the answer are ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
       false, 200, "ok"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
       "5;name=value\r\nhello\r\n"
       "1 ; a ; b=\"q\"\r\n \r\n"
       "00A\r\n0123456789\r\n"
       "0;last\r\nX-Trailer: t\r\nX-Other: o\r\n\r\n",
       false,
       200,
       "hello 0123456789",
       {{"Transfer-Encoding", "chunked"}, {"X-A", "1"}, {"X-Trailer", "t"}, {"X-Other", "o"}}},
      {"chunked, upper-case hex, coding in mixed case",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n1F\r\n" + std::string(31, 'z') +
           "\r\n0\r\n\r\n",
       false, 200, std::string(31, 'z')},
      {"chunked overrides a content length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       false, 200, "ab"},
      {"bare line feeds",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nab\n0\nT: 1\n\n",
       false,
       200,
       "ab",
       {{"Transfer-Encoding", "chunked"}, {"T", "1"}}},
      {"close delimited", "HTTP/1.0 200 OK\r\nX: y\r\n\r\nall of it\r\n", true, 200,
       "all of it\r\n"},
      {"close delimited, empty", "HTTP/1.1 500 Oops\r\n\r\n", true, 500, ""},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       false,
       201,
       "ok",
       {{"Content-Length", "2"}}},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, 204, ""},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       304, ""},
      {"answer to HEAD has no body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       false,
       200,
       "",
       {},
       {},
       ErrorKind::Protocol,
       true},
      {"redirect returned as it is",
       "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, 302, ""},
      {"no answer at all", "", true, 0, "", {}, "without answering", ErrorKind::Closed},
      {"bad status line",
       "HTTP/1.1 OK 200\r\n\r\n",
       false,
       0,
       "",
       {},
       "malformed HTTP status line"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 0, "", {}, "malformed HTTP status line"},
      {"bad header line",
       "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
       false,
       0,
       "",
       {},
       "malformed HTTP header line"},
      {"truncated head",
       "HTTP/1.1 200 OK\r\nContent-Le",
       true,
       0,
       "",
       {},
       "unexpected EOF in the HTTP head"},
      {"truncated body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       true,
       0,
       "",
       {},
       "ended after 5 of 10 bytes"},
      {"truncated chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       true,
       0,
       "",
       {},
       "unexpected EOF in chunked"},
      {"chunked body without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       true,
       0,
       "",
       {},
       "unexpected EOF in chunked"},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\nhello\r\n0\r\n\r\n",
       false,
       0,
       "",
       {},
       "bad chunk size line \"xyz\""},
      {"negative chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n",
       false,
       0,
       "",
       {},
       "bad chunk size"},
      {"chunk size with junk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n",
       false,
       0,
       "",
       {},
       "bad chunk size"},
      {"empty chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       false,
       0,
       "",
       {},
       "bad chunk size"},
      {"chunk size overflow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       false,
       0,
       "",
       {},
       "bad chunk size"},
      {"chunk larger than any body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n",
       false,
       0,
       "",
       {},
       "response body larger than"},
      {"chunk data longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       false,
       0,
       "",
       {},
       "no line end after the chunk data"},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       false,
       0,
       "",
       {},
       "invalid Content-Length \"4\""},
      {"bad length",
       "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       false,
       0,
       "",
       {},
       "invalid Content-Length"},
      {"empty length",
       "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
       false,
       0,
       "",
       {},
       "invalid Content-Length"},
      {"length beyond any body",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n",
       false,
       0,
       "",
       {},
       "response body larger than"},
      {"compressed coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       false,
       0,
       "",
       {},
       "unsupported transfer coding \"gzip, chunked\""},
  };
  return table;
}

// Feeds the pieces, then ends the stream unless the answer completed before; `doneEarly` says
// whether it completed without the end of the stream.
Result<HttpResponse> parse(const Answer& answer, const std::vector<std::string_view>& pieces,
                           bool& doneEarly) {
  HttpResponseParser parser(answer.headRequest);
  for (std::string_view piece : pieces) {
    // Stops once the answer is complete, so surplus bytes in later pieces are not fed. Fed whole,
    // "okEXTRA" arrives in a single piece, and there the parser itself has to leave out "EXTRA".
    if (parser.done()) break;
    if (Status fed = parser.feed(piece); !fed) return fed.error();
  }
  // Read before finish(), because the end of the stream is what completes a close-delimited body;
  // read afterwards, it could not tell the two ways of completing apart.
  doneEarly = parser.done();
  if (!doneEarly) {
    // For a body cut short, this is where the refusal appears: with 5 of 10 bytes fed, feed() has
    // nothing to object to until the stream ends.
    if (Status ended = parser.finish(); !ended) return ended.error();
  }
  EXPECT_TRUE(parser.done());
  return parser.take();
}

// An ASSERT that fails in here returns from this function only, so the calling loop still goes on
// to the next answer or split.
void check(const Answer& answer, const std::vector<std::string_view>& pieces,
           const std::string& how) {
  // Adds the answer's name and the way it was split to each failure reported below, since the line
  // number is the same for all rows.
  SCOPED_TRACE(answer.name + ", " + how);
  bool doneEarly = false;
  Result<HttpResponse> response = parse(answer, pieces, doneEarly);
  if (answer.status == 0) {
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, answer.errorKind);
    // An empty errorPart would be found in any text, so a refused row has to name one for this
    // check to mean something.
    EXPECT_NE(response.error().text.find(answer.errorPart), std::string::npos)
        << response.error().text;
    return;
  }
  ASSERT_TRUE(response.ok()) << response.error().text;
  // Catches both a parser that waits for the end of the stream although the length is known and
  // one that declares a close-delimited body complete too soon.
  EXPECT_EQ(doneEarly, !answer.untilEof);
  EXPECT_EQ(response.value().status, answer.status);
  EXPECT_EQ(response.value().body, answer.body);
  if (!answer.headers.empty()) {
    EXPECT_EQ(response.value().headers, answer.headers);
  }
}

TEST(HttpResponseParser, ReadsEachAnswerFedWhole) {
  // The row without bytes arrives here as one empty piece, which must not count as the start of an
  // answer. Byte by byte, the same row yields no pieces and goes straight to finish().
  for (const Answer& answer : answers()) check(answer, {answer.bytes}, "whole");
}

TEST(HttpResponseParser, ReadsEachAnswerFedByteByByte) {
  for (const Answer& answer : answers()) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < answer.bytes.size(); ++i)
      bytes.push_back(std::string_view(answer.bytes).substr(i, 1));
    check(answer, bytes, "byte by byte");
  }
}

TEST(HttpResponseParser, ReadsEachAnswerSplitAtEveryOffset) {
  for (const Answer& answer : answers()) {
    std::string_view bytes = answer.bytes;
    // Both parts are non-empty, so the cuts fall between CR and LF, inside chunk sizes and inside
    // names. Rows shorter than two bytes are not split.
    for (std::size_t split = 1; split < bytes.size(); ++split) {
      check(answer, {bytes.substr(0, split), bytes.substr(split)},
            "split at " + std::to_string(split));
    }
  }
}

TEST(HttpResponseParser, KeepsTheReasonAndAnInterimAnswerLeavesNoHeaders) {
  HttpResponseParser parser;
  // Both heads come in one feed, so the parser has to drop the interim one and go on with the
  // remaining bytes in the same call.
  ASSERT_TRUE(parser
                  .feed("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 418 I'm a teapot\r\n"
                        "Content-Length: 0\r\n\r\n")
                  .ok());
  ASSERT_TRUE(parser.done());
  HttpResponse response = parser.take();
  EXPECT_EQ(response.reason, "I'm a teapot");
  EXPECT_EQ(response.header("x-interim"), nullptr);
  ASSERT_NE(response.header("content-length"), nullptr);
}

TEST(HttpResponseParser, RefusesAHeadOrTrailersThatNeverEnd) {
  struct Case {
    const char* start;
    const char* filler;  // a header name, repeated with a long value
    const char* refusal;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", "X-Filler", "HTTP head larger than 65536 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X-Trailer",
       "trailers larger than"},
  };
  for (const Case& c : cases) {
    HttpResponseParser parser;
    Status fed = parser.feed(c.start);
    std::string line = std::string(c.filler) + ": " + std::string(1000, 'f') + "\r\n";
    // With "X-Filler" a line has 1012 bytes. After the 17 bytes of the status line, 64 of them
    // make 64785 bytes and the 65th brings 65797, past the limit of 65536. The bound of 100 lines,
    // about 101000 bytes, ends the loop if no refusal comes.
    for (int i = 0; i < 100 && fed.ok(); ++i) fed = parser.feed(line);
    ASSERT_FALSE(fed.ok()) << c.filler;
    EXPECT_EQ(fed.error().kind, ErrorKind::Protocol) << c.filler;
    EXPECT_NE(fed.error().text.find(c.refusal), std::string::npos) << fed.error().text;
  }
}

TEST(HttpResponseParser, ReadsALargeChunkedBodyInManyChunks) {
  HttpResponseParser parser;
  ASSERT_TRUE(parser.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").ok());
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    // The sizes run from 1 to 37 and are never 0, since a chunk of size 0 would end the body
    // early. The letter changes with each chunk, so lost or swapped chunks show up in the
    // comparison.
    std::string data(static_cast<std::size_t>(i % 37 + 1), static_cast<char>('a' + i % 26));
    expected += data;
    char size[16];
    // The size has to be in hex: the longest chunk, 37 bytes, is announced as "25".
    std::snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(data.size()));
    ASSERT_TRUE(parser.feed(size + data + "\r\n").ok());
  }
  // The last chunk followed by an empty line means no trailers, and it completes the answer
  // without finish().
  ASSERT_TRUE(parser.feed("0\r\n\r\n").ok());
  ASSERT_TRUE(parser.done());
  EXPECT_EQ(parser.take().body, expected);
}

}  // namespace
}  // namespace torvak
