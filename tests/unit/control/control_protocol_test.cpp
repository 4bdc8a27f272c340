/*
 * Exercises the control protocol as bytes: which requests are refused and under which code, and
 * whether requests and answers survive being written and read back. Reading a request yields the
 * request or a refusal; reading an answer yields an optional, empty when the bytes are no answer.
 * A refusal sent to the other side is thus a readable answer with `ok` false. Some checks look at
 * the written text itself, since a round trip would also pass with a format both sides got wrong
 * alike.
 */
#include "control/control_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace torvak {
namespace {

using namespace std::chrono;

// Fields are taken as UTC, so expected values do not depend on the machine's time zone. A day past
// the month's end rolls over: 29 February 2026 becomes 1 March.
ControlTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// A request of exactly `size` bytes that is valid JSON: a status with padding.
std::string statusOfSize(std::size_t size) {
  std::string head = R"({"type":"status","pad":")";
  std::string tail = "\"}";
  // `size` must be at least 26, the length of head and tail (24 + 2); below that the unsigned
  // subtraction wraps to a huge count. For 30, four x's are added.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Folds both outcomes into one string, so a table row can name either. A refusal must also carry a
// message, whatever its code.
std::string codeOf(const std::variant<ControlRequest, ControlRefusal>& read) {
  if (const ControlRefusal* refused = std::get_if<ControlRefusal>(&read)) {
    EXPECT_FALSE(refused->message.empty());
    return std::string(failureCode(refused->failure));
  }
  return "accepted";
}

TEST(ControlProtocol, RefusesWhatIsNoRequestAndReadsWhatIs) {
  struct Case {
    std::string bytes;
    std::string code;
  };
  // `unknown_type` needs a `type` that is text but names no known request; a missing or non-text
  // `type` is `bad_request`, as are missing or wrong members of a known type. The two padded rows
  // differ by one byte, so length alone decides between them.
  const Case cases[] = {
      {"", "bad_request"},
      {"status", "bad_request"},
      {"{\"type\":\"status\"", "bad_request"},
      {"{\"type\":\"status\"} {}", "bad_request"},  // one object only
      {"[{\"type\":\"status\"}]", "bad_request"},
      {"\"status\"", "bad_request"},
      {"null", "bad_request"},
      {"{}", "bad_request"},
      {"{\"type\":7}", "bad_request"},
      {"{\"type\":null}", "bad_request"},
      {"{\"Type\":\"status\"}", "bad_request"},  // names are exact
      {"{\"type\":\"reboot\"}", "unknown_type"},
      {"{\"type\":\"STATUS\"}", "unknown_type"},
      {"{\"type\":\"pause\"}", "bad_request"},
      {"{\"type\":\"pause\",\"unit\":17}", "bad_request"},
      {"{\"type\":\"resume\",\"unit\":[\"a\"]}", "bad_request"},
      {"{\"type\":\"remove\",\"key\":\"tv_abcdefgh\"}", "bad_request"},
      {"{\"type\":\"add\",\"key\":true}", "bad_request"},
      {"{\"type\":\"add\"}", "bad_request"},
      {"{\"type\":\"move_in\"}", "bad_request"},
      {"{\"type\":\"move_in\",\"units\":{}}", "bad_request"},
      {"{\"type\":\"move_in\",\"units\":[1]}", "bad_request"},
      {"{\"type\":\"move_in\",\"units\":[{\"name\":\"A\"}]}", "bad_request"},
      {"{\"type\":\"move_in\",\"units\":[{\"key\":\"tv_a\",\"enabled\":\"yes\"}]}", "bad_request"},
      {"{\"type\":\"move_in\",\"units\":[{\"key\":\"tv_a\",\"name\":5}]}", "bad_request"},
      {statusOfSize(kMaxControlMessage + 1), "too_large"},
      // Accepted: unknown members are ignored, a later duplicate wins, the limit itself is fine.
      {"{\"type\":\"status\",\"extra\":[1,{\"a\":null}]}", "accepted"},
      {"{\"type\":\"reboot\",\"type\":\"status\"}", "accepted"},
      {" {\"type\":\"move_in\",\"units\":[]} \n", "accepted"},
      {statusOfSize(kMaxControlMessage), "accepted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codeOf(readControlRequest(c.bytes)), c.code) << c.bytes.substr(0, 80);
  }
}

TEST(ControlProtocol, RequestsReadBackAsWritten) {
  // Members a type does not use must come back empty. The key's quotes and backslash need
  // escaping, and the second moved unit is disabled because a lost `enabled` would read back as
  // true.
  ControlRequest pause{ControlRequestType::Pause, "0123456789abcdef", {}, {}};
  ControlRequest add{ControlRequestType::Add, {}, "tv_\"quoted\"\\key", {}};
  ControlRequest moveIn{
      ControlRequestType::MoveIn,
      {},
      {},
      {{"tv_alpha00001", "Účetní kancelář „Alfa“", true}, {"tv_beta000002", "", false}}};
  for (const ControlRequest& written : {pause, add, moveIn}) {
    auto read = readControlRequest(writeControlRequest(written));
    // Stops the test on a refusal, because std::get on the wrong alternative throws.
    ASSERT_TRUE(std::holds_alternative<ControlRequest>(read)) << writeControlRequest(written);
    const ControlRequest& back = std::get<ControlRequest>(read);
    EXPECT_EQ(back.type, written.type);
    EXPECT_EQ(back.unit, written.unit);
    EXPECT_EQ(back.key, written.key);
    ASSERT_EQ(back.units.size(), written.units.size());
    for (std::size_t i = 0; i < back.units.size(); ++i) {
      EXPECT_EQ(back.units[i].key, written.units[i].key);
      EXPECT_EQ(back.units[i].name, written.units[i].name);
      EXPECT_EQ(back.units[i].enabled, written.units[i].enabled);
    }
  }
  // A moved unit without "enabled" comes enabled, as a key added any other way.
  auto bare = readControlRequest(R"({"type":"move_in","units":[{"key":"tv_alpha00001"}]})");
  ASSERT_TRUE(std::holds_alternative<ControlRequest>(bare));
  EXPECT_TRUE(std::get<ControlRequest>(bare).units.at(0).enabled);
  EXPECT_TRUE(changesAgent(ControlRequestType::MoveIn));
  EXPECT_FALSE(changesAgent(ControlRequestType::Status));
}

TEST(ControlProtocol, StatusAnswerCarriesEveryFieldAndOnlyThoseSet) {
  StatusAnswer status{"1.5.0", "user", "/home/u/.local/state/TORVAK/logs", {}};
  UnitStatus connected;
  connected.unit = "00112233aabbccdd";
  connected.name = "Alfa\n\"s.r.o.\"";
  connected.key = "tv_…0001";
  connected.enabled = true;
  connected.state = "connected";
  connected.since = at(2026, 3, 12, 8, 5, 9);
  connected.lastImport = ImportSummary{at(2026, 3, 12, 9, 0, 0), false, "", "HTTP chyba 500"};
  // Leaves `since` and `lastImport` unset, which must read back as absent, not as some zero time.
  // `enabled` is left at its default, expected false here.
  UnitStatus paused;
  paused.unit = "ffeeddccbbaa9988";
  paused.key = "tv_…0002";
  paused.state = "paused";
  status.units = {connected, paused};

  std::string written = writeStatusAnswer(status);
  EXPECT_NE(written.find(R"("since":"2026-03-12T08:05:09Z")"), std::string::npos) << written;
  std::optional<ControlAnswer> answer = readControlAnswer(written);
  ASSERT_TRUE(answer && answer->ok && answer->status) << written;
  const StatusAnswer& back = *answer->status;
  EXPECT_EQ(back.version, "1.5.0");
  EXPECT_EQ(back.mode, "user");
  EXPECT_EQ(back.logFolder, status.logFolder);
  ASSERT_EQ(back.units.size(), 2u);
  EXPECT_EQ(back.units[0].unit, connected.unit);
  EXPECT_EQ(back.units[0].name, connected.name);
  EXPECT_EQ(back.units[0].key, connected.key);
  EXPECT_TRUE(back.units[0].enabled);
  EXPECT_EQ(back.units[0].state, "connected");
  EXPECT_EQ(back.units[0].since, connected.since);
  ASSERT_TRUE(back.units[0].lastImport);
  EXPECT_EQ(back.units[0].lastImport->at, connected.lastImport->at);
  EXPECT_FALSE(back.units[0].lastImport->ok);
  EXPECT_EQ(back.units[0].lastImport->text, "HTTP chyba 500");
  EXPECT_FALSE(back.units[1].enabled);
  EXPECT_FALSE(back.units[1].since);
  EXPECT_FALSE(back.units[1].lastImport);
  // Searching from the second unit's id skips the first unit's own `lastImport`, so a hit would
  // belong to the paused unit.
  EXPECT_EQ(written.find("\"lastImport\"", written.find("ffeeddccbbaa9988")), std::string::npos);
}

TEST(ControlProtocol, RefusalsAndDoneAnswersReadBack) {
  for (const ControlRefusal& refusal : {tooLargeRefusal(), notAllowedRefusal()}) {
    std::optional<ControlAnswer> answer = readControlAnswer(writeRefusal(refusal));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, failureCode(refusal.failure));
    EXPECT_EQ(answer->message, refusal.message);
  }
  std::optional<ControlAnswer> done = readControlAnswer(writeDoneAnswer("Jednotka pozastavena."));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok);
  EXPECT_FALSE(done->status);
  EXPECT_EQ(done->message, "Jednotka pozastavena.");
  // Without a true or false `ok` in a complete object there is no answer at all, which differs
  // from an answer with `ok` false.
  for (const char* noAnswer : {"", "[]", "{}", "{\"ok\":\"true\"}", "{\"ok\":true"}) {
    EXPECT_FALSE(readControlAnswer(noAnswer)) << noAnswer;
  }
}

TEST(ControlProtocol, TimesAreIsoUtcBothWays) {
  EXPECT_EQ(isoUtc(at(2026, 3, 12, 8, 5, 9)), "2026-03-12T08:05:09Z");
  // Fractions are cut, not rounded: rounding the 999 ms up would give 2000-01-01T00:00:00Z.
  EXPECT_EQ(isoUtc(at(1999, 12, 31, 23, 59, 59) + milliseconds(999)), "1999-12-31T23:59:59Z");
  EXPECT_EQ(readIsoUtc("2024-02-29T00:00:00Z"), at(2024, 2, 29, 0, 0, 0));
  // The calendar is checked as well as the shape: 2026 has no 29 February, while 2024 above does.
  // Hour 24 is refused too.
  for (const char* wrong :
       {"", "2026-02-29T00:00:00Z", "2026-03-12 08:05:09Z", "2026-03-12T08:05:09",
        "2026-03-12T24:00:00Z", "2026-03-12T08:05:09Z "}) {
    EXPECT_FALSE(readIsoUtc(wrong)) << wrong;
  }
}

}  // namespace
}  // namespace torvak
