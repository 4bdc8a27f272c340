/*
 * Checks the handlers that carry a service's request to an mServer and report the outcome through
 * a result channel. The recording channel plays the service: it keeps each result under a mutex
 * and answers the question whether an import may start with a status fixed when it is made.
 * Results may come from other threads, so a test waits for the number it expects before it looks
 * at them. No mServer is needed, since each request is made to fail at a known step.
 */
#include "bridge/request_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "common/event.h"
#include "common/utf.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

// Results come on the handlers' own threads.
class RecordingChannel final : public ResultChannel {
 public:
  // The default status lets an import start; an error given here makes each start fail.
  explicit RecordingChannel(Status start = {}) : start_(std::move(start)) {}
  Status sendResult(const ResultMessage& result) override {
    std::lock_guard lock(mu_);
    results_.push_back(result);
    return {};
  }
  std::string unitName() override { return "Firma s.r.o."; }
  std::string logName() override { return "tv_…0001 Firma s.r.o."; }
  Status startImport() override { return start_; }
  // The channel's own address, so two channels count as two units.
  const void* unit() const override { return this; }

  std::vector<ResultMessage> results(std::size_t count) {
    // Gives up after about ten seconds and returns what has come, so a caller that indexes the
    // results checks their number first. The lock is taken afresh on each pass, leaving sendResult
    // room to add one.
    for (int i = 0; i < 1000 && size() < count; ++i) Event().waitUntil(Clock::now() + 10ms);
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  // Locks for itself, so it must not be called with mu_ held: the mutex is not recursive.
  std::size_t size() {
    std::lock_guard lock(mu_);
    return results_.size();
  }

  const Status start_;
  std::mutex mu_;
  std::vector<ResultMessage> results_;
};

// Nothing listens on the discard port; an unbuildable request fails before any network.
TEST(RequestHandlers, AnswerEachRequestWithOneResultAndPrintOneLinePerDocument) {
  std::string printed;
  MServerRequestHandlers handlers({}, [&](std::string_view line) { printed += line; });
  auto channel = std::make_shared<RecordingChannel>();

  // The three fail at different steps: "t1" on the space in its host, "t2" on a refused
  // connection, "s1" on a letter Windows-1250 does not have.
  handlers.handleTestRequest(*channel, {.RequestID = "t1", .MServer = {"a b", 1}});
  handlers.handleTestRequest(*channel, {.RequestID = "t2", .MServer = {"127.0.0.1", 9}});
  handlers.handleSendRequest(channel, {.RequestID = "s1", .XML = "ø", .MServer = {"h", 1}});

  std::vector<ResultMessage> results = channel->results(3);
  ASSERT_EQ(results.size(), 3u);
  // The results come as t1, t2, s1. Rotating by two puts the import first: s1, t1, t2.
  std::rotate(results.begin(), results.begin() + 2, results.end());
  EXPECT_EQ(writeMessage(results[0]),
            R"({"type":"result","requestId":"s1","success":false,)"
            R"("error":"Chyba konverze: encoding: rune not supported by encoding."})");
  EXPECT_EQ(results[1].RequestID, "t1");
  EXPECT_TRUE(results[1].Error.starts_with("Chyba vytváření požadavku: "));
  EXPECT_EQ(writeMessage(results[2]), R"({"type":"result","requestId":"t2","success":false,)"
                                      R"("error":"mServer není spuštěný nebo je nedostupný"})");
  // One line although three requests failed: connection tests are not printed, only the document
  // is.
  EXPECT_EQ(printed, "[Chyba odeslání] Chyba konverze: encoding: rune not supported by encoding.\n")
      << "tests print nothing";
}

// The journal could not record the start: the document never reaches the mServer (which would
// have refused the connection on the discard port), and the service hears why.
TEST(RequestHandlers, ADocumentWhoseStartCannotBeRecordedIsNotSent) {
  MServerRequestHandlers handlers({}, [](std::string_view) {});
  auto channel =
      std::make_shared<RecordingChannel>(Error{ErrorKind::Io, "No space left on device"});
  handlers.handleSendRequest(channel,
                             {.RequestID = "s1", .XML = "<a/>", .MServer = {"127.0.0.1", 9}});
  std::vector<ResultMessage> results = channel->results(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].Success);
  // The reason from the channel stands in the brackets. Had the document gone out, the error would
  // be the one for an unreachable mServer.
  EXPECT_EQ(results[0].Error,
            "Doklad nebyl naimportován: záznam požadavků nelze zapsat (No space left on device). "
            "Pošlete ho znovu, až bude záznam opět v pořádku.");
}

// A failure's text may be long (an mServer's note can quote its whole request): the service
// gets it whole, the log its first 300 characters.
TEST(RequestHandlers, TheLogKeepsTheBeginningOfALongFailure) {
  // Made before the handlers and so destroyed after them; it is there for as long as they may log.
  testing::RecordingLogSink log;
  MServerRequestHandlers handlers({}, [](std::string_view) {});
  // Long enough that the cut at 300 characters falls among the x's, whatever the sentence around
  // them.
  std::string reason(1000, 'x');
  auto channel = std::make_shared<RecordingChannel>(Error{ErrorKind::Io, reason});
  handlers.handleSendRequest(channel,
                             {.RequestID = "s1", .XML = "<a/>", .MServer = {"127.0.0.1", 9}});
  ASSERT_EQ(channel->results(1).size(), 1u);
  EXPECT_NE(channel->results(1)[0].Error.find(reason), std::string::npos);
  std::string logged;
  for (const auto& event : log.events()) {
    if (event.text.find("chyba") != std::string::npos) logged = event.text;
  }
  std::string error = channel->results(1)[0].Error;
  // What the log line puts before the error is left open, so the start is searched for. The first
  // 20 bytes of this error are plain ASCII, so substr splits no letter.
  std::size_t shown = logged.find(error.substr(0, 20));
  ASSERT_NE(shown, std::string::npos) << logged;
  // Compared up to the end of the line: nothing may follow the shortened text, and the ellipsis
  // checked below marks the cut.
  EXPECT_EQ(logged.substr(shown), cutCharacters(error, 300));
  EXPECT_TRUE(logged.ends_with("x…"));
}

TEST(RequestHandlers, StatusAnswerNamesTheServer) {
  // The name runs from "POHODA" to the next '<' or, without one, to the end of the text, line
  // breaks included. The search minds case, so "pohoda" gives the fallback "mServer", as an empty
  // answer does.
  const std::pair<std::string, std::string> cases[] = {
      {"<mServer><message>Response from POHODA mServer</message>", "POHODA mServer"},
      {"<name>POHODA E1 2024\n(13503)</name>", "POHODA E1 2024\n(13503)"},
      {"POHODA without a tag\r\n", "POHODA without a tag\r\n"},
      {"<message>pohoda</message>", "mServer"},
      {"", "mServer"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(mServerName(text), name) << text;
}

}  // namespace
}  // namespace torvak
