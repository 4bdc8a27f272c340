/*
 * Pins down the text of desktop entries in both directions: from a program path to an Exec line,
 * and from an entry's text back to the program it starts. The writing tests compare exact output
 * and expect nullopt for paths an entry cannot hold. The reading tests cover entries laid out in
 * other ways, and a round trip ties the two directions together. Everything works on strings in
 * memory, so no test touches a file or depends on another.
 */
#include "settings/desktop_entry.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

TEST(DesktopEntry, TheEntryStartsTheProgramByItsQuotedPath) {
  EXPECT_EQ(autostartEntryFor("/opt/torvak/torvak-agent"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=TORVAK Agent\n"
            "Exec=\"/opt/torvak/torvak-agent\"\n");
}

// Two layers: the argument's quoting first, then the key-file string escapes, so that one
// backslash in the path is four in the file.
TEST(DesktopEntry, ExecValueQuotesThenEscapes) {
  struct Case {
    std::string_view path;
    std::string_view value;
  };
  // For `$`, quoting gives `\$` and the string escape then doubles the backslash to `\\$`. A
  // newline gets only the second layer, so it stays a single `\n`, while a real backslash followed
  // by n becomes four backslashes and n; the two must stay distinct. A percent sign is doubled
  // because a single one starts a field code.
  const Case cases[] = {
      {"/opt/agent", R"("/opt/agent")"},
      {"/home/jiří/Moje programy/agent", R"("/home/jiří/Moje programy/agent")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/a$HOME`id`", R"("/a\\$HOME\\`id\\`")"},
      {"/100%/%f", R"("/100%%/%%f")"},
      {"/a'b;c&d|e>f<g~h*i?j#k(l)m=n", R"("/a'b;c&d|e>f<g~h*i?j#k(l)m=n")"},
      {"/a\nb\tc\rd", R"("/a\nb\tc\rd")"},
      {"/a\\n", R"("/a\\\\n")"},
      {" /lead", R"(" /lead")"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecValue(c.path), c.value) << c.path;
}

TEST(DesktopEntry, PathsAnEntryCannotCarryAreRefused) {
  // Control bytes, DEL and broken UTF-8 are refused, including a lead byte cut off at the end. The
  // last path needs its explicit length 4: without it the view would end at the NUL and hold the
  // valid path "/a".
  for (std::string_view path : {std::string_view("/a\x01z"), std::string_view("/a\x7fz"),
                                std::string_view("/a\xff"
                                                 "z"),
                                std::string_view("/a\xc3"), std::string_view("/a\0z", 4)}) {
    EXPECT_EQ(desktopExecValue(path), std::nullopt) << path;
    EXPECT_EQ(autostartEntryFor(path), std::nullopt) << path;
  }
}

TEST(DesktopEntry, FindsAnExecKeyOnlyInTheMainGroup) {
  struct Case {
    std::string_view text;
    bool hasExec;
  };
  // An empty Exec still counts as present, and a main group that appears twice is searched both
  // times. Key names must match exactly, including case, and a line without `=` is no key.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/opt/other/program --flag\n", true},
      {"[Desktop Entry]\nExec=\n", true},
      {"# written by hand\n\n[Desktop Entry]\r\n  Exec = x\r\n", true},
      {"[Desktop Entry]\nName=A\n[Desktop Action New]\nExec=y\n[Desktop Entry]\nExec=x", true},
      {"", false},
      {"Exec=x\n[Desktop Entry]\nName=A\n", false},
      {"[Desktop Entry]\nName=A\n[Desktop Action New]\nExec=y\n", false},
      {"[Desktop Entry]\nTryExec=x\nExecute=x\nexec=x\n", false},
      {"[Desktop Entry]\n#Exec=x\nExec\n", false},
      {"[Desktop Entry ]\nExec=x\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopEntryHasExec(c.text), c.hasExec) << c.text;
}

// What the agent wrote comes back as the path it wrote, through both layers of escapes.
TEST(DesktopEntry, ExecProgramReadsBackEveryPathWeWrite) {
  for (std::string_view path :
       {"/opt/agent", "/home/jiří/Moje programy/agent", "/a\"b", "/a\\b", "/a$HOME`id`", "/100%/%f",
        "/a'b;c&d|e>f<g~h*i?j#k(l)m=n", "/a\nb\tc\rd", "/a\\n", " /lead"}) {
    std::optional<std::string> entry = autostartEntryFor(path);
    // Must stop the test on nullopt, since the entry is dereferenced next.
    ASSERT_TRUE(entry) << path;
    EXPECT_EQ(desktopExecProgram(*entry), path) << *entry;
  }
}

TEST(DesktopEntry, ExecProgramOfEntriesWrittenElsewhere) {
  struct Case {
    std::string_view text;
    std::optional<std::string> program;
  };
  // An unquoted program ends at the first space, an unclosed quote runs to the end of the value,
  // and an empty program gives nullopt even though the Exec key is there.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/agent --flag %u\n", "/usr/bin/agent"},
      {"[Desktop Entry]\nExec=  \"/a b/c\" arg\n", "/a b/c"},
      {"[Desktop Entry]\nExec=/opt/100%%/agent\n", "/opt/100%/agent"},
      {"[Desktop Entry]\nExec=\"/unclosed\n", "/unclosed"},
      {"[Desktop Entry]\nExec=agent\n", "agent"},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"\" x\n", std::nullopt},
      {"[Desktop Entry]\nName=A\n[Desktop Action New]\nExec=/y\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecProgram(c.text), c.program) << c.text;
}

}  // namespace
}  // namespace torvak
