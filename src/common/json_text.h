// The agent's own JSON text rules, shared by the settings file, the protocol messages and the
// request journal.
#pragma once

#include <string>
#include <string_view>

namespace torvak {

// Appends `text` as a quoted JSON string: \" \\ \n \r \t; other characters below 0x20 as \u00xx
// (lower-case hex); < > & as \u003c \u003e \u0026; U+2028 and U+2029 escaped; each byte that is
// not valid UTF-8 as \ufffd; everything else (DEL, Czech letters) unchanged.
void appendJsonString(std::string& out, std::string_view text);

// Appends `text` as a quoted JSON string with only the escapes JSON requires: \" \\ \b \f \n \r
// \t; other characters below 0x20 as \u00xx (lower-case hex); everything else unchanged, except
// that bytes that are not valid UTF-8 become U+FFFD, one for each piece that could have begun a
// character (a lone byte, or a sequence cut short: "\xe2\x82" is one). The request journal's form.
void appendPlainJsonString(std::string& out, std::string_view text);

// ASCII letters compared without regard to case, as member names are matched.
bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace torvak
