/*
 * Works out from the characters alone which programs a command line may start and whether a path
 * is absolute; no file is looked up.
 */
#include "settings/run_command.h"

namespace torvak {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> runCommandPrograms(std::string_view command) {
  command = trimBlanks(command);
  if (command.empty()) return {};
  if (command.front() == '"') {
    command.remove_prefix(1);
    // An empty pair of quotes gives one empty path, not an empty list.
    return {std::string(command.substr(0, command.find('"')))};  // unclosed: to the end
  }
  std::vector<std::string> programs;
  for (std::size_t i = 1; i < command.size(); ++i) {
    // Only the first blank of a run ends a candidate: `C:\My  App\a.exe -q` gives `C:\My`, then
    // `C:\My  App\a.exe`, then the whole text.
    if (isBlank(command[i]) && !isBlank(command[i - 1])) {
      programs.emplace_back(command.substr(0, i));
    }
  }
  programs.emplace_back(command);
  return programs;
}

bool isAbsoluteWindowsPath(std::string_view path) {
  if (path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) {
    return true;
  }
  // `\\srv` passes; `\\` alone and `\\\srv` do not.
  return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

}  // namespace torvak
