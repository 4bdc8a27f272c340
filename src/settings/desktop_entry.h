// The XDG autostart entry that starts the agent when the user logs on to a Linux desktop.
// Pure text work, so that the quoting is tested on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvak {

inline constexpr std::string_view kAutostartEntryName = "torvak-agent.desktop";

// The Exec value that runs `executable` without arguments: the path quoted as one argument
// (\ " ` $ escaped, % doubled), then escaped as a key-file string (\ tab, line feed, carriage
// return). Absent for a path that an entry cannot carry: not UTF-8, or another control character.
std::optional<std::string> desktopExecValue(std::string_view executable);

// The whole entry: [Desktop Entry], Type=Application, Name=TORVAK Agent, Exec=.
std::optional<std::string> autostartEntryFor(std::string_view executable);

// Whether the text has an Exec key in its [Desktop Entry] group, whatever its value.
bool desktopEntryHasExec(std::string_view text);

// The program that entry's Exec value starts: its first argument with the key-file escapes and
// the quoting undone, "%%" read as "%". Absent without an Exec key or with an empty program.
std::optional<std::string> desktopExecProgram(std::string_view text);

}  // namespace torvak
