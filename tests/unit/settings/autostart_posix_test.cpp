/*
 * Runs the desktop-entry autostart against real files: the tests point XDG_CONFIG_HOME or HOME at
 * a temporary folder, enable, disable, query or repair, and then look at the torvak-agent.desktop
 * left there. These variables belong to the whole process, so tests sharing one process cannot run
 * side by side. Written entries are compared with the running program through /proc/self/exe. The
 * last test leaves the environment alone and has GLib read entries for awkward paths, to check
 * both the writing and the parsing.
 */
#include "settings/autostart.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/environment.h"
#include "settings/desktop_entry.h"
#include "test_support.h"

namespace torvak {
namespace {

// A user whose configuration folder is a fresh temporary one.
class AutoStartPosix : public ::testing::Test {
 protected:
  std::string folder() const { return config_.file("autostart"); }
  std::string entry() const { return config_.file("autostart/torvak-agent.desktop"); }

  // Must stay above xdgConfig_, whose initialiser uses its path: members are built in the order
  // they are declared and destroyed in reverse, so the variable's guard goes before the folder
  // does.
  testing::TempDir config_;
  testing::ScopedEnv xdgConfig_{"XDG_CONFIG_HOME", config_.path()};
};

// The path between the quotes of the Exec line; the test program's own path needs no escapes.
std::string execPathOf(const std::string& entryText) {
  // The newline in the pattern ties the match to the start of a line. The 7 added below is the
  // pattern's length: the newline, the five characters of Exec= and the quote. An Exec line
  // without a quote gives an empty path.
  std::size_t start = entryText.find("\nExec=\"");
  if (start == std::string::npos) return {};
  start += 7;
  return entryText.substr(start, entryText.find('"', start) - start);
}

// Compares device and inode, and stat() follows links, so /proc/self/exe equals the program it
// points to under whatever path. A path that cannot be looked up equals nothing, not even itself.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

TEST_F(AutoStartPosix, FreshUserEnablesTwiceThenDisables) {
  EXPECT_FALSE(IsAutoStartEnabled());
  ASSERT_TRUE(EnableAutoStart().ok());
  EXPECT_TRUE(IsAutoStartEnabled());
  std::optional<std::string> first = testing::readFile(entry());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("[Desktop Entry]\nType=Application\nName=TORVAK Agent\nExec=\""))
      << *first;
  std::string program = execPathOf(*first);
  EXPECT_TRUE(program.starts_with('/')) << program;
  EXPECT_TRUE(sameFile(program, "/proc/self/exe")) << program << " is not the running program";

  ASSERT_TRUE(EnableAutoStart().ok());
  // Compares the optionals, so an entry that had vanished would fail here too.
  EXPECT_EQ(testing::readFile(entry()), first) << "the same entry again";
  EXPECT_EQ(testing::listFolder(folder()), std::vector<std::string>{"torvak-agent.desktop"})
      << "one entry, no temporary file left";

  ASSERT_TRUE(DisableAutoStart().ok());
  EXPECT_FALSE(IsAutoStartEnabled());
  EXPECT_EQ(testing::listFolder(folder()), std::vector<std::string>{});
}

// Covers two ways of being absent: first there is no autostart folder at all, then the folder is
// there but its entry has been removed. Both are NotFound.
TEST_F(AutoStartPosix, DisablingWhatIsNotThereIsAnError) {
  Status missingFolder = DisableAutoStart();
  ASSERT_FALSE(missingFolder.ok());
  EXPECT_EQ(missingFolder.error().kind, ErrorKind::NotFound) << missingFolder.error().text;
  EXPECT_NE(missingFolder.error().text.find(entry()), std::string::npos)
      << missingFolder.error().text;

  ASSERT_TRUE(EnableAutoStart().ok());
  ASSERT_TRUE(DisableAutoStart().ok());
  Status missingEntry = DisableAutoStart();
  ASSERT_FALSE(missingEntry.ok());
  EXPECT_EQ(missingEntry.error().kind, ErrorKind::NotFound) << missingEntry.error().text;
}

TEST_F(AutoStartPosix, AnEntryForAnotherProgramCountsAndEnableReplacesIt) {
  testing::writeFile(entry(), "[Desktop Entry]\nType=Application\nExec=/opt/moved/agent\n");
  // Enabled means that an entry with an Exec line is there, whichever program it names.
  EXPECT_TRUE(IsAutoStartEnabled());
  ASSERT_TRUE(EnableAutoStart().ok());
  // A missing or unquoted entry gives an empty path here, which sameFile() calls different, so the
  // check fails without a crash.
  EXPECT_TRUE(sameFile(execPathOf(testing::readFile(entry()).value_or("")), "/proc/self/exe"));
}

TEST_F(AutoStartPosix, OnlyARegularReadableFileWithAnExecLineCounts) {
  namespace fs = std::filesystem;
  testing::writeFile(entry(), "[Desktop Entry]\nType=Application\nName=No program\n");
  EXPECT_FALSE(IsAutoStartEnabled()) << "no Exec line";

  testing::writeFile(config_.file("elsewhere.desktop"), "[Desktop Entry]\nExec=/opt/agent\n");
  // create_symlink() fails on a name that is taken, so the plain file goes first.
  fs::remove(entry());
  fs::create_symlink(config_.file("elsewhere.desktop"), entry());
  EXPECT_TRUE(IsAutoStartEnabled()) << "a link to an entry is that entry";

  // Takes away only the target; the link stays in the autostart folder and now leads nowhere.
  fs::remove(config_.file("elsewhere.desktop"));
  EXPECT_FALSE(IsAutoStartEnabled()) << "a dangling link";

  // Removes the link itself, as remove() does not follow links, and frees the name for the folder.
  fs::remove(entry());
  fs::create_directory(entry());
  EXPECT_FALSE(IsAutoStartEnabled()) << "a folder";
  EXPECT_FALSE(EnableAutoStart().ok()) << "a folder in the way is not replaced";
}

// Runs `check` on a thread without the capabilities by which root reads and searches whatever
// it likes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), as any other user: a capability belongs to
// a thread, so the rest of the process keeps them. Returns what `check` found wrong, or why the
// thread could not be made so ("-" first).
std::string asAnyUser(const std::function<std::string()>& check) {
  // Written by the thread through a reference; the join before the return makes that valid and
  // finishes the write before it is read.
  std::string outcome;
  std::thread([&] {
    // Process id 0 means the calling thread. Version 3 of the interface spreads the capabilities
    // over two 32-bit words, hence the array.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      outcome = std::string("-capget: ") + std::strerror(errno);
      return;
    }
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // The word is the number divided by 32, the bit its remainder: the two capabilities are 1
      // and 2, so both bits are in data[0]. Only the effective set is changed, which takes no
      // privilege.
      data[capability / 32].effective &= ~(1u << (capability % 32));
    }
    if (::syscall(SYS_capset, &header, data) != 0) {
      // errno belongs to the thread, so it has to be turned into text here and not after the join.
      outcome = std::string("-capset: ") + std::strerror(errno);
      return;
    }
    outcome = check();
  }).join();
  return outcome;
}

TEST_F(AutoStartPosix, AnUnreadableEntryDoesNotCount) {
  testing::writeFile(entry(), "[Desktop Entry]\nExec=/opt/agent\n");
  ASSERT_TRUE(IsAutoStartEnabled()) << "the same entry, readable, counts";
  ::chmod(entry().c_str(), 0);
  std::string outcome = asAnyUser([&]() -> std::string {
    // Checks the premise first: if the file can still be opened, the answer of
    // IsAutoStartEnabled() would prove nothing.
    if (std::ifstream(entry())) return "the entry can be read all the same";
    if (IsAutoStartEnabled()) return "an entry that cannot be read counts";
    return {};
  });
  // The dash marks a thread that could not be prepared, which skips the test; other text is a
  // finding and fails it.
  if (outcome.starts_with('-')) GTEST_SKIP() << outcome.substr(1);
  EXPECT_EQ(outcome, "");
}

TEST_F(AutoStartPosix, CreatesMissingFoldersAndReportsOnesItCannot) {
  testing::ScopedEnv deeper("XDG_CONFIG_HOME", config_.file("a/b/config"));
  ASSERT_TRUE(EnableAutoStart().ok());
  EXPECT_TRUE(testing::readFile(config_.file("a/b/config/autostart/torvak-agent.desktop")));

  testing::writeFile(config_.file("file"), "not a folder");
  // A regular file stands where the configuration folder should be, so no folder can be made below
  // it. This value replaces the one set by `deeper`, which is still in scope.
  testing::ScopedEnv blocked("XDG_CONFIG_HOME", config_.file("file"));
  EXPECT_FALSE(EnableAutoStart().ok());
  EXPECT_FALSE(IsAutoStartEnabled());
}

// A program gone from where the entry says is stale; a bare name or a program that is there is
// not.
TEST_F(AutoStartPosix, StaleOnlyWhenTheProgramIsGone) {
  testing::TempDir dir;
  testing::writeFile(dir.file("agent"), "#!/bin/sh\n");
  std::filesystem::create_directory(dir.file("folder"));
  struct Case {
    const char* what;
    std::optional<std::string> entryText;
    bool stale;
  };
  // Only an absolute path that leads to no file is stale, and a folder does not count as a
  // program. Without an absolute path to check, or without an entry, nothing is stale.
  const Case cases[] = {
      {"a program that is there", autostartEntryFor(dir.file("agent")), false},
      {"a moved program", autostartEntryFor(dir.file("gone")), true},
      {"a removed folder", autostartEntryFor(dir.file("gone/agent")), true},
      {"a folder", autostartEntryFor(dir.file("folder")), true},
      {"a bare name", "[Desktop Entry]\nExec=gone-torvak-agent --x\n", false},
      {"no Exec line", "[Desktop Entry]\nName=A\n", false},
      {"no entry", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Clears the entry of the round before, so that "no entry" really finds none; removing a
    // missing file is no error.
    std::filesystem::remove(entry());
    if (c.entryText) testing::writeFile(entry(), *c.entryText);
    EXPECT_EQ(IsAutoStartStale(), c.stale) << c.what;
  }
}

TEST_F(AutoStartPosix, RepairPointsOnlyAStaleEntryAtTheRunningProgram) {
  ASSERT_TRUE(EnableAutoStart().ok());
  // Kept as the measure: a repaired entry must equal, byte for byte, what enabling writes.
  std::optional<std::string> ours = testing::readFile(entry());

  testing::writeFile(entry(), "[Desktop Entry]\nType=Application\nExec=/opt/gone/agent\n");
  ASSERT_TRUE(RepairAutoStart(systemAutoStart()).ok());
  EXPECT_EQ(testing::readFile(entry()), ours);

  std::string other = "[Desktop Entry]\nType=Application\nExec=/bin/sh -c true\n";
  testing::writeFile(entry(), other);
  ASSERT_TRUE(RepairAutoStart(systemAutoStart()).ok());
  EXPECT_EQ(testing::readFile(entry()), other) << "a program that exists is the user's choice";

  std::filesystem::remove(entry());
  ASSERT_TRUE(RepairAutoStart(systemAutoStart()).ok());
  EXPECT_FALSE(IsAutoStartEnabled()) << "no entry is made where there was none";
}

// XDG base directories: an unset, empty or relative XDG_CONFIG_HOME means HOME/.config.
TEST(AutoStartPosixFolder, FallsBackToTheHomeFolder) {
  testing::TempDir home;
  testing::ScopedEnv homeVariable("HOME", home.path());
  std::string fallback = home.file(".config/autostart/torvak-agent.desktop");
  for (std::optional<std::string> xdg :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/config")}) {
    testing::ScopedEnv xdgConfig("XDG_CONFIG_HOME", xdg);
    ASSERT_TRUE(EnableAutoStart().ok()) << xdg.value_or("(unset)");
    EXPECT_TRUE(testing::readFile(fallback)) << xdg.value_or("(unset)");
    EXPECT_TRUE(IsAutoStartEnabled());
    // Removes the entry, so that the next round's check of the fallback path cannot pass on a file
    // left by this one.
    ASSERT_TRUE(DisableAutoStart().ok());
  }

  // With neither variable there is no folder to work in: both operations report an error, and the
  // query simply says no.
  testing::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_FALSE(EnableAutoStart().ok());
  EXPECT_FALSE(DisableAutoStart().ok());
  EXPECT_FALSE(IsAutoStartEnabled());
}

// What GLib, as a session's autostart reader, takes from an entry (see
// tests/peers/peer_desktop_entry.py): Type, Name, then the arguments of the Exec line.
std::optional<std::vector<std::string>> readWithGLib(const std::string& entryPath) {
  std::string reader = getEnvironmentVariable("TORVAK_PEER_DESKTOP_ENTRY_READER").value_or("");
  // The quotes keep the shell from splitting the path, which therefore must not contain a single
  // quote itself. The reader is left unquoted, so the variable may hold a command with arguments.
  std::string command = reader + " '" + entryPath + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    // Appends by length, because the output holds NULs between its fields.
    output.append(buffer, got);
  }
  if (::pclose(pipe) != 0) return std::vector<std::string>{"(reader failed)"};
  std::vector<std::string> fields;
  // Splits at the NULs: "Application", NUL, "Name" gives two fields. The last field ends with the
  // output, so a NUL at the very end would add an empty one.
  for (std::size_t start = 0;;) {
    std::size_t end = output.find('\0', start);
    fields.push_back(output.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

TEST(AutoStartPosixPeer, GLibStartsExactlyTheProgramTheEntryNames) {
  if (!getEnvironmentVariable("TORVAK_PEER_DESKTOP_ENTRY_READER")) {
    GTEST_SKIP() << "no GLib reader (run beside the peers)";
  }
  testing::TempDir dir;
  // Each path holds characters that a desktop entry, its Exec quoting or a shell treats specially:
  // quotes, backslashes, dollar signs, percent codes, line breaks, or spaces at the ends.
  for (std::string path :
       {"/opt/torvak/torvak-agent", "/home/jiří/Moje programy/agent", "/a\"b'c", "/a\\b\\\\c",
        "/a\\n\\t", "/a$HOME`id`$(id)", "/100%/%f%u%%", "/a\nb\tc\rd", "/a;b&c|d>e<f~g*h?i#j=k",
        " /lead and trail ", "/a\\\"b\\"}) {
    std::optional<std::string> text = autostartEntryFor(path);
    ASSERT_TRUE(text) << path;
    testing::writeFile(dir.file("entry.desktop"), *text);
    // Compares the whole list, so a path that GLib split into several arguments would fail by the
    // number of fields alone.
    EXPECT_EQ(readWithGLib(dir.file("entry.desktop")),
              (std::vector<std::string>{"Application", "TORVAK Agent", path}))
        << *text;
    EXPECT_EQ(desktopExecProgram(*text), path) << "our reading, as GLib's: " << *text;
  }
}

}  // namespace
}  // namespace torvak
