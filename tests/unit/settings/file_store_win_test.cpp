#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/utf.h"
#include "common/win_handles.h"
#include "settings/file_store.h"
#include "test_support.h"

namespace torvak {
namespace {

UniqueFileHandle openWith(const std::string& path, DWORD access, DWORD share) {
  return UniqueFileHandle(CreateFileW(toWide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

// As an antivirus scan or a backup holds a file at log-on: opened with no sharing at all.
TEST(FileStoreWin, AFileHeldWithoutSharingIsReadOnceItIsLetGo) {
  testing::TempDir dir;
  std::string path = dir.file("agent-config.json");
  testing::writeFile(path, "{}");
  UniqueFileHandle holder = openWith(path, GENERIC_READ, 0);
  ASSERT_TRUE(holder);

  Result<std::string> blocked = readWholeFilePatiently(path, Clock::duration::zero());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind, ErrorKind::Io);
  EXPECT_TRUE(blocked.error().text.starts_with("CreateFileW " + path + ": "))
      << blocked.error().text;

  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    holder.reset();
  });
  Result<std::string> content = readWholeFilePatiently(path, std::chrono::seconds(30));
  letGo.join();
  ASSERT_TRUE(content.ok()) << content.error().text;
  EXPECT_EQ(content.value(), "{}");
}

// Our read shares writing and deleting, so a program that has the file open that way (an
// editor, a sync client) is no obstacle, and would not be one for us either.
TEST(FileStoreWin, OthersWritingOrDeletingTheFileDoNotStopTheRead) {
  testing::TempDir dir;
  std::string path = dir.file("agent-config.json");
  testing::writeFile(path, "{}");
  for (DWORD access : {DWORD(GENERIC_WRITE), DWORD(DELETE)}) {
    UniqueFileHandle other =
        openWith(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(other) << access;
    Result<std::string> content = readWholeFilePatiently(path, Clock::duration::zero());
    ASSERT_TRUE(content.ok()) << access << ": " << content.error().text;
    EXPECT_EQ(content.value(), "{}");
  }
}

}  // namespace
}  // namespace torvak
