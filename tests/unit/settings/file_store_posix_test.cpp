#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "settings/file_store.h"
#include "test_support.h"

namespace torvak {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(FileStorePosix, OnlyTheOwnerMayReadTheFolderAndTheFile) {
  testing::TempDir dir;
  std::string folder = dir.file("a/b/TORVAK");
  ASSERT_TRUE(makeDirectories(folder).ok());
  EXPECT_EQ(modeOf(dir.file("a")), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);

  std::string path = folder + "/agent-config.json";
  testing::writeFile(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeFileAtomically(path, "new").ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(testing::readFile(path), "new");
}

// A folder where the file belongs, reached through a link: renaming the real file over the link
// makes it readable in one step, the way another program letting go of the file would.
TEST(FileStorePosix, APatientReadGetsTheFileOnceItBecomesReadable) {
  testing::TempDir dir;
  std::string path = dir.file("agent-config.json");
  ASSERT_EQ(::mkdir(dir.file("a-folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a-folder", path.c_str()), 0);
  testing::writeFile(dir.file("ready"), "{}");
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(::rename(dir.file("ready").c_str(), path.c_str()), 0);
  });
  Result<std::string> content = readWholeFilePatiently(path, std::chrono::seconds(30));
  letGo.join();
  ASSERT_TRUE(content.ok()) << content.error().text;
  EXPECT_EQ(content.value(), "{}");
}

TEST(FileStorePosix, JoinsAndNormalisesPaths) {
  EXPECT_EQ(joinPath("/home/u/", "TORVAK"), "/home/u/TORVAK");
  EXPECT_EQ(joinPath("/home//u/./x/..", "TORVAK"), "/home/u/TORVAK");
  EXPECT_EQ(joinPath("relative/.", ".config"), "relative/.config");
}

}  // namespace
}  // namespace torvak
