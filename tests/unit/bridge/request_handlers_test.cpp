#include "bridge/request_handlers.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

class RecordingChannel final : public ResultChannel {
 public:
  Status sendResult(const ResultMessage& result) override {
    results.push_back(result);
    return {};
  }
  std::string unitName() override { return "Firma s.r.o."; }
  std::string logName() override { return "tv_…0001 Firma s.r.o."; }
  std::vector<ResultMessage> results;
};

// Nothing listens on the discard port; an unbuildable request fails before any network.
TEST(RequestHandlers, AnswerEachRequestWithOneResultAndPrintOneLinePerDocument) {
  std::string printed;
  MServerRequestHandlers handlers({}, [&](std::string_view line) { printed += line; });
  RecordingChannel channel;

  handlers.handleSendRequest(channel, {.RequestID = "s1", .XML = "ø", .MServer = {"h", 1}});
  handlers.handleTestRequest(channel, {.RequestID = "t1", .MServer = {"a b", 1}});
  handlers.handleTestRequest(channel, {.RequestID = "t2", .MServer = {"127.0.0.1", 9}});

  ASSERT_EQ(channel.results.size(), 3u);
  EXPECT_EQ(writeMessage(channel.results[0]),
            R"({"type":"result","requestId":"s1","success":false,)"
            R"("error":"Chyba konverze: encoding: rune not supported by encoding."})");
  EXPECT_EQ(channel.results[1].RequestID, "t1");
  EXPECT_TRUE(channel.results[1].Error.starts_with("Chyba vytváření požadavku: "));
  EXPECT_EQ(writeMessage(channel.results[2]),
            R"({"type":"result","requestId":"t2","success":false,)"
            R"("error":"mServer není spuštěný nebo je nedostupný"})");
  EXPECT_EQ(printed, "[Chyba odeslání] Chyba konverze: encoding: rune not supported by encoding.\n")
      << "tests print nothing";
}

TEST(RequestHandlers, StatusAnswerNamesTheServer) {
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
