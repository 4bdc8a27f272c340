#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/posix_handles.h"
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
// makes it readable in one step, the way another program letting go of the file would. That is
// done only once the patient read has tried the folder, as inotify tells, so the read has
// failed at least once and must try again.
TEST(FileStorePosix, APatientReadGetsTheFileOnceItBecomesReadable) {
  testing::TempDir dir;
  std::string path = dir.file("agent-config.json");
  ASSERT_EQ(::mkdir(dir.file("a-folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a-folder", path.c_str()), 0);
  testing::writeFile(dir.file("ready"), "{}");

  Result<std::string> blocked = readWholeFilePatiently(path, Clock::duration::zero());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind, ErrorKind::Io);
  EXPECT_TRUE(blocked.error().text.starts_with("read " + path + ": ")) << blocked.error().text;

  UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.file("a-folder").c_str(), IN_OPEN), 0)
      << std::strerror(errno);
  std::thread letGo([&] {
    // Each attempt opens the folder (and fails to read it); a guard against a hang only.
    pollfd ready{watch.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 30000), 1) << "the patient read never tried the file";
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
