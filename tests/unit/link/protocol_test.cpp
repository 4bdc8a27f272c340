/*
 * Pins down the JSON messages of the link, both the exact bytes written and what is read from
 * good, odd and broken input. Reading has two stages: the first finds the message's kind, the
 * second fills the record for that kind. One table of cases drives both stages separately and then
 * the combined reader, which has to agree with them on a view and on a string it may overwrite. A
 * failed second stage still leaves a record, so the cases compare the record as well as the
 * outcome. The remaining tests cover error texts, megabyte documents, reuse of the message's
 * memory and round trips.
 */
#include "link/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <variant>

namespace torvak {

// Records print as the JSON they would be written as.
template <typename Record>
void printRecord(const Record& record, std::ostream* os) {
  *os << writeMessage(record);
}
// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace. These overloads therefore stay outside the one below; moved into it, they would no
// longer be picked and failures would print in GoogleTest's own fallback form.
void PrintTo(const AuthOKMessage& m, std::ostream* os) {
  printRecord(m, os);
}
void PrintTo(const AuthErrorMessage& m, std::ostream* os) {
  printRecord(m, os);
}
void PrintTo(const SendMessage& m, std::ostream* os) {
  printRecord(m, os);
}
void PrintTo(const TestMessage& m, std::ostream* os) {
  printRecord(m, os);
}

namespace {

TEST(Protocol, WritesCompactMessagesInFieldOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {writeMessage(ResultMessage{.RequestID = "r1"}),
       R"({"type":"result","requestId":"r1","success":false})"},
      {writeMessage(ResultMessage{}), R"({"type":"result","requestId":"","success":false})"},
      {writeMessage(ResultMessage{.RequestID = "r2",
                                  .Success = true,
                                  .PohodaID = "123",
                                  .DocumentNumber = "FV2024001",
                                  .Message = "Importováno",
                                  .Error = "E",
                                  .HTTPStatus = 200,
                                  .Server = "POHODA",
                                  .Status = "ok"}),
       R"({"type":"result","requestId":"r2","success":true,"pohodaId":"123",)"
       R"("documentNumber":"FV2024001","message":"Importováno","error":"E","httpStatus":200,)"
       R"("server":"POHODA","status":"ok"})"},
      {writeMessage(ResultMessage{.RequestID = "r3", .Error = "A<B & C", .HTTPStatus = 401}),
       R"({"type":"result","requestId":"r3","success":false,"error":"A\u003cB \u0026 C",)"
       R"("httpStatus":401})"},
      {writeMessage(ResultMessage{.RequestID = "r4", .HTTPStatus = -1, .Status = "x"}),
       R"({"type":"result","requestId":"r4","success":false,"httpStatus":-1,"status":"x"})"},
      {writeMessage(ResultMessage{
           .Message = std::string("q\"b\\s\nn\rr\tt\x01\x1f\x7f", 14) + " ž \u2028\u2029 \xff",
           .Server = std::string("\0", 1)}),
       R"({"type":"result","requestId":"","success":false,)"
       "\"message\":\"q\\\"b\\\\s\\nn\\rr\\tt\\u0001\\u001f\x7f ž \\u2028\\u2029 \\ufffd\","
       R"("server":"\u0000"})"},
      {writeMessage(PingMessage{}), R"({"type":"pong"})"},
      {writeMessage(
           AuthMessage{.APIKey = "tv_1234567890", .Version = "1.5.0", .OS = "windows/amd64"}),
       R"({"type":"auth","apiKey":"tv_1234567890","version":"1.5.0","os":"windows/amd64"})"},
      {writeMessage(AuthOKMessage{.Type = "auth_ok", .UnitID = INT64_MIN, .UnitName = "Účetní"}),
       R"({"type":"auth_ok","unitId":-9223372036854775808,"unitName":"Účetní"})"},
      {writeMessage(AuthErrorMessage{.Type = "auth_error", .Message = "Neplatný klíč"}),
       R"({"type":"auth_error","message":"Neplatný klíč"})"},
      {writeMessage(SendMessage{.Type = "send",
                                .RequestID = "r5",
                                .XML = "<a>\n</a>",
                                .MServer = {.Host = "pohoda.local",
                                            .Port = 5336,
                                            .Username = "Admin",
                                            .Password = "p\"w",
                                            .UseHTTPS = true}}),
       R"({"type":"send","requestId":"r5","xml":"\u003ca\u003e\n\u003c/a\u003e","mserver":)"
       R"({"host":"pohoda.local","port":5336,"username":"Admin","password":"p\"w","useHttps":true}})"},
      {writeMessage(TestMessage{.Type = "test"}),
       R"({"type":"test","requestId":"","mserver":)"
       R"({"host":"","port":0,"username":"","password":"","useHttps":false}})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

// The kinds the agent sends fill in their own `Type`, so callers need not set it. A PingMessage
// starts as "pong", since it is the reply that gets written.
TEST(Protocol, AgentMessagesStartAsTheirKind) {
  EXPECT_EQ(AuthMessage{}.Type, "auth");
  EXPECT_EQ(PingMessage{}.Type, "pong");
  EXPECT_EQ(ResultMessage{}.Type, "result");
#ifdef _WIN32
  // The system part follows the platform the tests are built for; the part after the slash is
  // amd64 in both branches.
  EXPECT_EQ(AuthMessage{}.OS, "windows/amd64");
#else
  EXPECT_EQ(AuthMessage{}.OS, "linux/amd64");
#endif
}

// ---- reading ----

template <typename Record>
struct Expect {
  // Compared even when `ok` is false: it then holds what the reader must have kept, with refused
  // members at their defaults.
  Record record;
  bool ok;
};
using StageTwo = std::variant<std::monostate, Expect<AuthOKMessage>, Expect<AuthErrorMessage>,
                              Expect<SendMessage>, Expect<TestMessage>>;

struct ReadCase {
  const char* what;
  std::string bytes;
  // An empty kind is not nullopt: the message was readable but named no type, as with `null` or an
  // object without `type`.
  std::optional<MessageType> kind;  // nullopt: stage one cannot read the message
  // Left as monostate, the second stage is not tried on its own, though the combined reader still
  // runs on the row.
  StageTwo stageTwo = {};
};

// The second parameter of these overloads is unused; its type alone selects the reader. That lets
// the templated visitors below call one name for whichever record a case holds. A further kind of
// record needs its own overload here.
Decoded<AuthOKMessage> readAs(std::string_view b, const AuthOKMessage&) {
  return readAuthOKMessage(b);
}
Decoded<AuthErrorMessage> readAs(std::string_view b, const AuthErrorMessage&) {
  return readAuthErrorMessage(b);
}
Decoded<SendMessage> readAs(std::string_view b, const SendMessage&) {
  return readSendMessage(b);
}
Decoded<TestMessage> readAs(std::string_view b, const TestMessage&) {
  return readTestMessage(b);
}

// Runs the reader that matches the record type held by the case. The reference is to the case's
// own bytes, which outlive the visit. The record is checked before the outcome, so a reading that
// fails must still have kept the right members; its error has to be of kind Parse.
struct CheckStageTwo {
  const std::string& bytes;
  void operator()(std::monostate) const {}
  template <typename Record>
  void operator()(const Expect<Record>& expected) const {
    Decoded<Record> decoded = readAs(bytes, expected.record);
    EXPECT_EQ(decoded.record, expected.record);
    EXPECT_EQ(decoded.ok(), expected.ok);
    if (!decoded.ok()) {
      EXPECT_EQ(decoded.status.error().kind, ErrorKind::Parse);
    }
  }
};

// The same server settings as text and, below, as a record; change both together. Both must be
// defined above kReadCases, because globals of one source file are initialized in order of
// definition and the table copies from them.
const std::string kMServerJson =
    R"("mserver":{"host":"pohoda.local","port":5336,"username":"Admin","password":"heslo",)"
    R"("useHttps":true})";
const MServerConfig kMServer{.Host = "pohoda.local",
                             .Port = 5336,
                             .Username = "Admin",
                             .Password = "heslo",
                             .UseHTTPS = true};

// The request id is fixed to "r1", so a row whose message carries another id, or none, has to
// spell out its record instead.
SendMessage send(std::string xml, MServerConfig mserver = {}) {
  return {.Type = "send", .RequestID = "r1", .XML = std::move(xml), .MServer = std::move(mserver)};
}

// A "send" whose "port" is `port`, between other members, so both sides of it are seen.
std::string sendWithPort(std::string_view port) {
  // `port` goes in as raw JSON, so the caller supplies any quotes: `"5336"` with quotes tests
  // text, -1 without them a number.
  return R"({"type":"send","requestId":"r1","mserver":{"host":"h","port":)" + std::string(port) +
         R"(,"useHttps":true},"xml":"x"})";
}
// A refused port stays at its default, yet the host before it and the flag and document after it
// are still read.
Expect<SendMessage> portRefused() {
  return {send("x", {.Host = "h", .UseHTTPS = true}), false};
}

// Depth 2 gives `[[]]`. At the 100000 levels used below, a reader that called itself once per
// level could run out of stack, so even a skipped member has to be handled without deep recursion.
std::string deeplyNested(std::size_t depth) {
  return R"({"type":"ping","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Rules the rows share: member names match in any case, kinds exactly. The later of two duplicates
// wins, also across spellings, but null leaves the earlier value. A wrong type fails stage two
// while the other members are still read: `unitId` "42" beside a good `unitName` keeps the name,
// leaves the id at its default and reports failure. Broken syntax keeps nothing. Members that
// belong to other kinds are ignored whatever their type, so a text `unitId` does not fail a send.
const ReadCase kReadCases[] = {
    // stage one
    {"ping", R"({"type":"ping"})", "ping"},
    {"type in other case", R"({"TYPE":"ping"})", "ping"},
    {"kind in upper case", R"({"type":"PING"})", "PING"},
    {"kind capitalized", R"({"type":"Ping"})", "Ping"},
    {"escaped name and kind", R"({"t\u0079pe":"p\u0069ng"})", "ping"},
    {"name and kind starting with escapes", R"({"\u0074ype":"\u0070ing"})", "ping"},
    {"white space around", " \t\r\n{ \"type\" : \"ping\" } \n", "ping"},
    {"null document", "null", ""},
    {"no type", R"({"requestId":"r1"})", ""},
    {"null type", R"({"type":null})", ""},
    {"later duplicate wins", R"({"type":"send","type":"ping"})", "ping"},
    {"later folded duplicate wins", R"({"type":"send","TYPE":"ping"})", "ping"},
    {"document order decides", R"({"type":"send","TYPE":"test","type":"ping"})", "ping"},
    {"nested types are not the type",
     R"({"a":{"type":"send"},"b":[{"type":"send"}],"type":"ping"})", "ping"},
    {"only a nested type", R"({"a":{"type":"send"}})", ""},
    {"huge numbers in other members",
     R"({"type":"ping","n":1e400,"m":[-1E+999],"i":1)" + std::string(400, '0') + "}", "ping"},
    {"deep nesting in another member", deeplyNested(100000), "ping"},
    {"a second object", R"({"type":"ping"}{"type":"ping"})", std::nullopt},
    {"trailing text", R"({"type":"ping"} x)", std::nullopt},
    {"trailing comma", R"({"type":"ping"},)", std::nullopt},
    {"trailing invalid byte", "{\"type\":\"ping\"}\xff", std::nullopt},
    {"byte order mark", "\xEF\xBB\xBF{\"type\":\"ping\"}", std::nullopt},
    {"empty", "", std::nullopt},
    {"white space only", " \n", std::nullopt},
    {"cut short", R"({"type":"pi)", std::nullopt},
    {"syntax error", R"({"type":"ping",})", std::nullopt},
    {"array document", R"([{"type":"ping"}])", std::nullopt},
    {"text document", R"("ping")", std::nullopt},
    {"number document", "5", std::nullopt},
    {"number type", R"({"type":5})", std::nullopt},
    {"array type", R"({"type":["ping"]})", std::nullopt},
    {"object type", R"({"type":{"ping":1}})", std::nullopt},
    {"huge number type", R"({"type":1e999})", std::nullopt},
    {"broken number is no huge number", R"({"type":"ping","n":--1e999})", std::nullopt},
    // stage two: send and test
    {"send", R"({"type":"send","requestId":"r1","xml":"<a/>",)" + kMServerJson + "}", "send",
     Expect<SendMessage>{send("<a/>", kMServer), true}},
    {"names in other case",
     R"({"Type":"send","RequestId":"r1","XML":"<a/>","MSERVER":{"HOST":"pohoda.local",)"
     R"("Port":5336,"USERNAME":"Admin","PassWord":"heslo","usehttps":true}})",
     "send", Expect<SendMessage>{send("<a/>", kMServer), true}},
    {"port as text", sendWithPort(R"("5336")"), "send", portRefused()},
    {"port with a fraction", sendWithPort("5336.0"), "send", portRefused()},
    {"port with an exponent", sendWithPort("5.336e3"), "send", portRefused()},
    {"port beyond int64", sendWithPort("9223372036854775808"), "send", portRefused()},
    {"port below int64", sendWithPort("-9223372036854775809"), "send", portRefused()},
    {"port beyond a double", sendWithPort("1e400"), "send", portRefused()},
    {"port of 309 digits", sendWithPort(std::string(309, '9')), "send", portRefused()},
    {"port as a flag", sendWithPort("true"), "send", portRefused()},
    {"port as an object", sendWithPort(R"({"n":1})"), "send", portRefused()},
    {"negative port", sendWithPort("-1"), "send",
     Expect<SendMessage>{send("x", {.Host = "h", .Port = -1, .UseHTTPS = true}), true}},
    {"no mserver", R"({"type":"send","requestId":"r1","xml":"x"})", "send",
     Expect<SendMessage>{send("x"), true}},
    {"null mserver", R"({"type":"send","requestId":"r1","mserver":null,"xml":"x"})", "send",
     Expect<SendMessage>{send("x"), true}},
    {"mserver as a number", R"({"type":"send","requestId":"r1","mserver":5,"xml":"x"})", "send",
     Expect<SendMessage>{send("x"), false}},
    {"mserver as an array",
     R"({"type":"send","requestId":"r1","mserver":[{"host":"h"}],"xml":"x"})", "send",
     Expect<SendMessage>{send("x"), false}},
    {"flag as text", R"({"type":"send","requestId":"r1","mserver":{"useHttps":"true"}})", "send",
     Expect<SendMessage>{send(""), false}},
    {"flag as a number", R"({"type":"send","requestId":"r1","mserver":{"useHttps":1}})", "send",
     Expect<SendMessage>{send(""), false}},
    {"xml as a number", R"({"type":"send","requestId":"r1","xml":5})", "send",
     Expect<SendMessage>{send(""), false}},
    {"xml as an object", R"({"type":"send","xml":{"a":"b"},"requestId":"r1"})", "send",
     Expect<SendMessage>{send(""), false}},
    {"request as an array", R"({"type":"send","requestId":["r"],"xml":"x"})", "send",
     Expect<SendMessage>{{.Type = "send", .XML = "x"}, false}},
    {"members of other kinds are no part of a send",
     R"({"type":"send","requestId":"r1","unitId":"7","message":5,"unitName":[],"xml":"x"})", "send",
     Expect<SendMessage>{send("x"), true}},
    {"wrong types elsewhere fail only stage two",
     R"({"type":"send","requestId":5,"mserver":"x","xml":"x"})", "send",
     Expect<SendMessage>{{.Type = "send", .XML = "x"}, false}},
    {"unknown members ignored",
     R"({"type":"test","extra":{"requestId":"no","a":[1,{"b":null}]},"requestId":"r1",)"
     R"("mserver":{"host":"h","color":"red","nested":{"port":1}},"n":1e3,"f":false})",
     "test",
     Expect<TestMessage>{{.Type = "test", .RequestID = "r1", .MServer = {.Host = "h"}}, true}},
    {"escapes decoded", R"({"type":"send","requestId":"r1","xml":"\u00e1\n\"\\\/\t"})", "send",
     Expect<SendMessage>{send("á\n\"\\/\t"), true}},
    {"escaped NUL", R"({"type":"send","requestId":"r1","xml":"a\u0000b"})", "send",
     Expect<SendMessage>{send(std::string("a\0b", 3)), true}},
    {"broken text",
     "{\"type\":\"send\",\"requestId\":\"r1\",\"xml\":\"a\xff"
     "b\\ud800c\\udc00d\xc3\"}",
     "send", Expect<SendMessage>{send("a\uFFFDb\uFFFDc\uFFFDd\uFFFD"), true}},
    {"unpaired surrogates starting texts",
     R"({"type":"send","requestId":"\ud800","xml":"\udc00\ud800\u0041"})", "send",
     Expect<SendMessage>{{.Type = "send", .RequestID = "\uFFFD", .XML = "\uFFFD\uFFFDA"}, true}},
    {"broken bytes and escapes among plain words",
     "{\"type\":\"send\",\"requestId\":\"r1\",\"xml\":\"abcdefg\xffhijklmno\xe2\x82pqrstuvw"
     "\\\"xyz0123\\u00e1\\ud83d\\ude00\\ud83d\\n\xc3\xa1\"}",
     "send",
     Expect<SendMessage>{
         send("abcdefg\uFFFDhijklmno\uFFFD\uFFFDpqrstuvw\"xyz0123á\U0001F600\uFFFD\ná"), true}},
    {"surrogate pair", R"({"type":"send","requestId":"r1","xml":"\ud83d\ude00"})", "send",
     Expect<SendMessage>{send("\U0001F600"), true}},
    // the document, which one reading of the message's own bytes decodes over them
    {"document starting with escapes",
     R"({"type":"send","requestId":"r1","xml":"\u003c\n\u003ca/\u003e \u00e1"})", "send",
     Expect<SendMessage>{send("<\n<a/> á"), true}},
    {"document of escapes only", R"({"type":"send","requestId":"r1","xml":"\u003c\u003e"})", "send",
     Expect<SendMessage>{send("<>"), true}},
    {"document starting with a quote", R"({"type":"send","requestId":"r1","xml":"\"a\" b"})",
     "send", Expect<SendMessage>{send("\"a\" b"), true}},
    {"empty document", R"({"type":"send","requestId":"r1","xml":"abc","xml":""})", "send",
     Expect<SendMessage>{send(""), true}},
    {"later document wins", R"({"type":"send","requestId":"r1","xml":"first","XML":"second"})",
     "send", Expect<SendMessage>{send("second"), true}},
    {"later document of escapes only wins",
     R"({"type":"send","requestId":"r1","xml":"first","xml":"\u0041"})", "send",
     Expect<SendMessage>{send("A"), true}},
    {"null document keeps the earlier one",
     R"({"type":"send","requestId":"r1","xml":"first","xml":null})", "send",
     Expect<SendMessage>{send("first"), true}},
    {"document of the wrong type keeps the earlier one",
     R"({"type":"send","requestId":"r1","xml":"first","xml":5})", "send",
     Expect<SendMessage>{send("first"), false}},
    {"texts after a document that is no text are read",
     R"({"type":"send","xml":5,"requestId":"r1","x":{"xml":"no"},"mserver":{"host":"h"}})", "send",
     Expect<SendMessage>{{.Type = "send", .RequestID = "r1", .MServer = {.Host = "h"}}, false}},
    {"invalid bytes at the document's start, each longer as U+FFFD",
     "{\"xml\":\"" + std::string(20, '\xff') +
         "abcdefghij<a/>\",\"type\":\"send\",\"requestId\":\"r1\"}",
     "send",
     Expect<SendMessage>{send([] {
                           // Each of the 20 invalid bytes becomes a three-byte U+FFFD, so 34 raw
                           // bytes decode to 60 + 14 = 74. The text grows by 40 bytes, more than
                           // the 8 that precede it in the message. A reader decoding over the
                           // message's own bytes would overwrite input it has not read yet unless
                           // it handles such growth.
                           std::string xml;
                           for (int i = 0; i < 20; ++i) xml += "\uFFFD";
                           return xml + "abcdefghij<a/>";
                         }()),
                         true}},
    {"huge number after the document",
     R"({"type":"send","requestId":"r1","xml":"\u003ca/\u003e","n":1e400})", "send",
     Expect<SendMessage>{send("<a/>"), true}},
    {"unpaired surrogate starting a text after the document",
     R"({"type":"send","xml":"\u003ca/\u003e","requestId":"\ud800"})", "send",
     Expect<SendMessage>{{.Type = "send", .RequestID = "\uFFFD", .XML = "<a/>"}, true}},
    {"document cut short", R"({"type":"send","requestId":"r1","xml":"abc)", std::nullopt,
     Expect<SendMessage>{{}, false}},
    {"stage two of a non-object", R"([{"type":"send"}])", std::nullopt,
     Expect<SendMessage>{{}, false}},
    {"stage two of null", "null", "", Expect<TestMessage>{{}, true}},
    // stage two: authentication
    {"auth_ok", R"({"type":"auth_ok","unitId":42,"unitName":"Účetní kancelář"})", "auth_ok",
     Expect<AuthOKMessage>{{.Type = "auth_ok", .UnitID = 42, .UnitName = "Účetní kancelář"}, true}},
    {"unit id limits", R"({"type":"auth_ok","unitId":-9223372036854775808})", "auth_ok",
     Expect<AuthOKMessage>{{.Type = "auth_ok", .UnitID = INT64_MIN}, true}},
    {"unit id as text keeps the name", R"({"type":"auth_ok","unitId":"42","unitName":"Kancelář"})",
     "auth_ok", Expect<AuthOKMessage>{{.Type = "auth_ok", .UnitName = "Kancelář"}, false}},
    {"name as a number keeps the id", R"({"type":"auth_ok","unitName":5,"unitId":7})", "auth_ok",
     Expect<AuthOKMessage>{{.Type = "auth_ok", .UnitID = 7}, false}},
    {"malformed keeps nothing", R"({"type":"auth_ok","unitName":"X","unitId":)", std::nullopt,
     Expect<AuthOKMessage>{{}, false}},
    {"auth_error", R"({"type":"auth_error","message":"Neplatný API klíč"})", "auth_error",
     Expect<AuthErrorMessage>{{.Type = "auth_error", .Message = "Neplatný API klíč"}, true}},
    {"null message", R"({"type":"auth_error","message":null})", "auth_error",
     Expect<AuthErrorMessage>{{.Type = "auth_error"}, true}},
    {"message as a flag", R"({"type":"auth_error","message":false})", "auth_error",
     Expect<AuthErrorMessage>{{.Type = "auth_error"}, false}},
};

TEST(Protocol, ReadsMessagesInTwoStages) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.what);
    Result<MessageType> kind = readMessageType(c.bytes);
    if (c.kind) {
      // Ends the whole test, not just this row, because the next line needs a value to compare.
      ASSERT_TRUE(kind.ok()) << kind.error().text;
      EXPECT_EQ(kind.value(), *c.kind);
    } else {
      ASSERT_FALSE(kind.ok()) << kind.value();
      EXPECT_EQ(kind.error().kind, ErrorKind::Parse);
    }
    // Runs even when stage one failed: rows such as the one with a cut-short document check that
    // stage two, called alone, fails too and keeps nothing.
    std::visit(CheckStageTwo{c.bytes}, c.stageTwo);
  }
}

// The read loop reads both stages at once; it must see what the two stages see.
struct SameAsStageTwo {
  const std::string& bytes;
  const MessageType& kind;
  void operator()(std::monostate) const {
    // With no record from the combined reader, the kind has to be one without a payload, such as
    // "ping", an empty kind or "PING", which differs from the known kinds by case.
    for (std::string_view carries : {kTypeAuthOK, kTypeAuthError, kTypeSend, kTypeTest}) {
      EXPECT_NE(kind, carries) << "no record for a kind that carries one";
    }
  }
  template <typename Record>
  void operator()(const Decoded<Record>& read) const {
    // The expected value comes from the separate reader, not from the table, so rows without a
    // stage two of their own are compared as well. `Record{}` serves only to pick the overload.
    Decoded<Record> expected = readAs(bytes, Record{});
    EXPECT_EQ(read.record, expected.record);
    // Must hold before the texts are compared, since an error may be asked for only when both
    // readings failed. The return leaves this visitor, not the calling test.
    ASSERT_EQ(read.ok(), expected.ok());
    if (!read.ok()) {
      EXPECT_EQ(read.status.error().text, expected.status.error().text);
    }
  }
};

// Of the bytes as a view, and of a string it uses up, decoding the document over it.
TEST(Protocol, ReadsBothStagesInOneReading) {
  for (const ReadCase& c : kReadCases) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (inPlace ? ", in place" : ""));
      // The temporary copy selects the overload that uses up its string, while the const `c.bytes`
      // is read as a view. The copy is needed: the same bytes are read again below to get the
      // expected kind and record, so they must not be decoded over.
      ReadMessage read = inPlace ? readMessage(std::string(c.bytes)) : readMessage(c.bytes);
      Result<MessageType> kind = readMessageType(c.bytes);
      ASSERT_EQ(read.kind.ok(), kind.ok());
      if (!kind.ok()) {
        EXPECT_EQ(read.kind.error().text, kind.error().text);
        // An unreadable kind comes with no record at all, not a partly filled one. The loop then
        // moves on, because the checks below need a kind.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(read.record));
        continue;
      }
      EXPECT_EQ(read.kind.value(), kind.value());
      std::visit(SameAsStageTwo{c.bytes, kind.value()}, read.record);
    }
  }
}

TEST(Protocol, SaysWhichMemberHasTheWrongType) {
  Decoded<SendMessage> decoded = readSendMessage(sendWithPort(R"("5336")"));
  ASSERT_FALSE(decoded.ok());
  // The text names the member by its own name, without the `mserver` around it. Below, `[]` is
  // valid JSON, so that error is about the document's shape, not its syntax.
  EXPECT_EQ(decoded.status.error().text, "protocol: \"port\" must be a whole number");
  Result<MessageType> kind = readMessageType("[]");
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().text, "protocol: the message must be an object");
}

TEST(Protocol, ReadsABigDocument) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\n<dat:dataPack>\n";
  // The running id makes the items differ, so a piece lost, repeated or put in the wrong place
  // would break the comparison. Each item mixes what decoding treats differently: escaped `<`, `&`
  // and quotes, tabs and line ends, and multi-byte letters that pass as they are. The escapes make
  // the written message longer than the document's two megabytes.
  for (int item = 0; xml.size() < 2'000'000; ++item) {
    xml += "<dat:dataPackItem id=\"" + std::to_string(item) +
           "\">Příliš žluťoučký kůň & \"spol.\"\t</dat:dataPackItem>\r\n";
  }
  xml += "</dat:dataPack>";
  SendMessage original = send(xml, kMServer);

  // The written message is a temporary, gone by the next line, so the record has to hold its own
  // text rather than point into it.
  Decoded<SendMessage> decoded = readSendMessage(writeMessage(original));
  ASSERT_TRUE(decoded.ok()) << decoded.status.error().text;
  EXPECT_TRUE(decoded.record == original);  // not EXPECT_EQ: no failure message of megabytes
}

// Read in place, a document lies where the message did: no copy, no fresh memory.
TEST(Protocol, KeepsTheDocumentInTheMessagesOwnMemory) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dat:dataPack>\n";
  while (xml.size() < 1'000'000) xml += "<inv:text>Příliš žluťoučký kůň & \"spol.\"</inv:text>\n";
  SendMessage original = send(xml + "</dat:dataPack>", kMServer);
  std::string message = writeMessage(original);
  // Taken before the move. A string this long keeps its text on the heap, and moving it hands over
  // that same block, so the address can be compared afterwards.
  const char* memory = message.data();

  ReadMessage read = readMessage(std::move(message));
  auto* decoded = std::get_if<Decoded<SendMessage>>(&read.record);
  ASSERT_NE(decoded, nullptr);
  ASSERT_TRUE(decoded->ok()) << decoded->status.error().text;
  EXPECT_TRUE(decoded->record == original);
  // Equal to the start of the message, not to where the document lay in it: the text was moved to
  // the front, over the opening `{"type":"send",...`. The `mserver` member follows the document on
  // the wire, so comparing the whole record also shows that decoding did not damage what came
  // after.
  EXPECT_EQ(decoded->record.XML.data(), memory);
}

TEST(Protocol, ReadsBackWhatItWrites) {
  // Length 14 counts the literal's closing NUL, so the text has a NUL both at its start and after
  // the tab. Without a length the string would end at the first byte and test none of these
  // characters.
  const std::string awkward =
      std::string("\0\x01\x1f\x7f\"\\/<>&\n\r\t", 14) + " \u2028\u2029 Příliš \U0001F600";
  SendMessage sendMessage{.Type = "send",
                          .RequestID = awkward,
                          .XML = awkward,
                          .MServer = {.Host = awkward,
                                      .Port = INT64_MIN,
                                      .Username = awkward,
                                      .Password = awkward,
                                      .UseHTTPS = true}};
  // The ports here and above are the two ends of int64. Carried through a double, INT64_MAX would
  // round to 9223372036854775808, one past the range, so whole numbers have to be read exactly.
  TestMessage testMessage{.Type = "test", .RequestID = awkward, .MServer = {.Port = INT64_MAX}};
  AuthOKMessage authOK{.Type = "auth_ok", .UnitID = -1, .UnitName = awkward};
  AuthErrorMessage authError{.Type = "auth_error", .Message = awkward};

  // Comparing the records is enough: a member refused on reading would keep its default and so
  // differ from what was written.
  EXPECT_EQ(readSendMessage(writeMessage(sendMessage)).record, sendMessage);
  EXPECT_EQ(readTestMessage(writeMessage(testMessage)).record, testMessage);
  EXPECT_EQ(readAuthOKMessage(writeMessage(authOK)).record, authOK);
  EXPECT_EQ(readAuthErrorMessage(writeMessage(authError)).record, authError);
}

}  // namespace
}  // namespace torvak
