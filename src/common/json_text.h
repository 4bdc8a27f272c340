// The agent's own JSON text rules, shared by the settings file and the protocol messages.
#pragma once

#include <string>
#include <string_view>

namespace torvak {

// Appends `text` as a quoted JSON string: \" \\ \n \r \t; other characters below 0x20 as \u00xx
// (lower-case hex); < > & as \u003c \u003e \u0026; U+2028 and U+2029 escaped; each byte that is
// not valid UTF-8 as \ufffd; everything else (DEL, Czech letters) unchanged.
void appendJsonString(std::string& out, std::string_view text);

// Makes JSON text acceptable to a strict parser without changing its meaning for a lenient one:
// inside strings, each invalid UTF-8 byte becomes U+FFFD and each unpaired surrogate escape
// becomes \ufffd. Everything else is copied unchanged, so syntax errors stay errors.
std::string sanitizeJsonInput(std::string_view json);

// ASCII letters compared without regard to case, as member names are matched.
bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace torvak
