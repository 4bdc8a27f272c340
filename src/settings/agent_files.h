// Where the agent keeps its files: the settings, the request journals and the log. One choice
// for the whole process, made by the entry before anything reads a path.
//
// User (the default, the agent in a user's session): the settings in the roaming profile
// (%APPDATA%\TORVAK, ~/.config/TORVAK), the journals and the log in the local data folder
// (%LOCALAPPDATA%\TORVAK, ~/.local/state/TORVAK).
// Machine (the Windows service): all of them in %ProgramData%\TORVAK, found through the known
// folder and never an environment variable (a service may see another ProgramData there), made
// with an access list for SYSTEM and the Administrators only (kMachineFolderSddl).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace torvak {

enum class FilePlace { User, Machine };

// Set once at the entry, on the main thread, before any path is read; then read from any thread.
void setFilePlace(FilePlace place);
FilePlace filePlace();

// Full access for SYSTEM and the Administrators, inherited by every file and folder below, and
// nothing inherited from above.
inline constexpr std::wstring_view kMachineFolderSddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// %ProgramData%\TORVAK on Windows; an error elsewhere (the Linux agent has no machine mode).
Result<std::string> machineFolderPath();

// `path` made with kMachineFolderSddl when missing (its parent must exist); with
// `secureExisting`, a folder already there is given that access list too. Windows only.
Status makeSecuredFolder(const std::string& path, bool secureExisting);

// The machine folder as the service starts: made with kMachineFolderSddl when missing, and an
// existing one given that access list. Fails when it cannot be made or secured.
Result<std::string> prepareMachineFolder();

// The machine folder, made with kMachineFolderSddl when missing (an existing one is left as it
// is): for every later use, e.g. a save after someone deleted the folder.
Result<std::string> getMachineFolder();

}  // namespace torvak
