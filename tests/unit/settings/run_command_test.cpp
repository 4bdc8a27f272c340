/*
 * Checks how a Windows command line is split into the programs it could start, and which paths
 * count as absolute. Both functions take plain text, and no program is run.
 */
#include "settings/run_command.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

TEST(RunCommand, ProgramsAWindowsCommandMayStart) {
  struct Case {
    std::string_view command;
    std::vector<std::string> programs;
  };
  // Quotes settle the program; without them each space may end it, so the candidates grow from
  // C:\Program to the whole command. The second of two spaces adds no candidate, and the trailing
  // tab is dropped.
  const Case cases[] = {
      {R"("C:\Programs\TORVAK Agent\torvak-agent.exe")",
       {R"(C:\Programs\TORVAK Agent\torvak-agent.exe)"}},
      {R"(  "C:\a b\x.exe" --flag "y z")", {R"(C:\a b\x.exe)"}},
      {R"("C:\unclosed quote\x.exe)", {R"(C:\unclosed quote\x.exe)"}},
      {R"(C:\agent.exe)", {R"(C:\agent.exe)"}},
      {"C:\\Program Files\\TORVAK\\agent.exe  -x\t",
       {R"(C:\Program)", R"(C:\Program Files\TORVAK\agent.exe)",
        "C:\\Program Files\\TORVAK\\agent.exe  -x"}},
      {"\"\"", {""}},
      {"", {}},
      {" \t ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(runCommandPrograms(c.command), c.programs) << c.command;
}

TEST(RunCommand, OnlyDrivePathsAndSharesAreAbsolute) {
  // C:a.exe depends on the drive's current folder and \a.exe on the current drive, so neither is
  // absolute.
  const std::pair<std::string_view, bool> cases[] = {
      {R"(C:\a.exe)", true},  {"c:/a.exe", true},   {R"(\\server\share\a.exe)", true},
      {"C:a.exe", false},     {R"(\a.exe)", false}, {"a.exe", false},
      {R"(\\\a.exe)", false}, {"", false},          {"1:\\a.exe", false},
      {R"(..\a.exe)", false},
  };
  for (const auto& [path, absolute] : cases)
    EXPECT_EQ(isAbsoluteWindowsPath(path), absolute) << path;
}

}  // namespace
}  // namespace torvak
