/*
 * Shows two messages and asks two questions with a recording sink in place, then checks the logged
 * events in call order.
 */
#include "shell/log_desktop.h"

#include <gtest/gtest.h>

#include "shell/message_box.h"
#include "test_support.h"

namespace torvak {
namespace {

// The service's boxes: each one a line of the log, and nothing that waits for an answer.
TEST(LogDesktopTest, EveryBoxIsOneLogLineAndNothingIsAnswered) {
  testing::RecordingLogSink sink;
  LogDesktop desktop;
  desktop.showMessage("TORVAK Agent - Chyba", "Deník nelze číst.\n\nDůvod", kMessageError);
  desktop.showMessage("TORVAK Agent", "API klíč byl přidán.", kMessageInformation);
  EXPECT_FALSE(desktop.askYesNo("TORVAK Agent", "Odebrat jednotku Alfa?"));
  // The "tv_" passed in must not come back as if someone had entered it.
  EXPECT_EQ(desktop.showInputDialog("TORVAK Agent - Nastavení", "Zadejte API klíč:", "tv_"), "");

  std::vector<testing::LoggedEvent> events = sink.events();
  // Stops the test here on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].text, "TORVAK Agent - Chyba: Deník nelze číst.\n\nDůvod");
  EXPECT_EQ(events[1].level, LogLevel::Info);
  EXPECT_EQ(events[1].text, "TORVAK Agent: API klíč byl přidán.");
  EXPECT_EQ(events[2].level, LogLevel::Warn);
  // Only this fragment is pinned, so the wording before it may change.
  EXPECT_NE(events[2].text.find("platí Ne: TORVAK Agent: Odebrat jednotku Alfa?"),
            std::string::npos)
      << events[2].text;
  EXPECT_EQ(events[3].level, LogLevel::Warn);
  EXPECT_NE(events[3].text.find("TORVAK Agent - Nastavení: Zadejte API klíč:"), std::string::npos)
      << events[3].text;
  // Holds even for the question that names Alfa in its text.
  for (const testing::LoggedEvent& event : events) EXPECT_EQ(event.unit, "");
}

}  // namespace
}  // namespace torvak
