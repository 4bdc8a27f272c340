#include "link/connection_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/event.h"
#include "service_control.h"

namespace torvak {
namespace {

using testing::eventually;

// A thousand units connecting together must not run a thousand refreshes of all units one
// after the other: notices that come while the tray is being refreshed wait for nobody and
// make one more refresh, which sees them all.
TEST(ConnectionManager, UpdatesThatComeDuringARefreshAreMergedIntoOneMore) {
  ConnectionManager manager("ws://127.0.0.1:9/api/agent/ws");
  Event firstRefreshMayEnd;
  std::mutex mu;
  int refreshes = 0;    // guarded by mu
  int noticesSeen = 0;  // guarded by mu: how many notices the latest refresh saw
  std::atomic<int> notices{0};
  manager.SetUpdateCallback([&] {
    bool first;
    {
      std::lock_guard lock(mu);
      first = ++refreshes == 1;
    }
    if (first) firstRefreshMayEnd.wait();
    std::lock_guard lock(mu);
    noticesSeen = notices.load();
  });

  notices = 1;
  std::thread refreshing([&] { manager.notifyUpdate(); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return refreshes == 1;
  }));
  std::atomic<int> returned{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&] {
      ++notices;
      manager.notifyUpdate();
      ++returned;
    });
  }
  EXPECT_TRUE(eventually([&] { return returned == 8; })) << "they waited for the refresh";
  firstRefreshMayEnd.set();
  for (std::thread& other : others) other.join();
  refreshing.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(noticesSeen, 9) << "the last refresh came after every notice";
}

}  // namespace
}  // namespace torvak
