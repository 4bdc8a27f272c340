#include <sys/stat.h>

#include <gtest/gtest.h>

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

TEST(FileStorePosix, JoinsAndNormalisesPaths) {
  EXPECT_EQ(joinPath("/home/u/", "TORVAK"), "/home/u/TORVAK");
  EXPECT_EQ(joinPath("/home//u/./x/..", "TORVAK"), "/home/u/TORVAK");
  EXPECT_EQ(joinPath("relative/.", ".config"), "relative/.config");
}

}  // namespace
}  // namespace torvak
