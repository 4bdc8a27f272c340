// Reading an mServer import answer (a response pack) into a result.
#pragma once

#include <string>
#include <string_view>

#include "bridge/mserver_result.h"

namespace torvak {

// `text` is the answer already decoded from Windows-1250. An item in error is a failure, with
// its note, else its import detail's note, else the pack's note, else "Import se nezdařil"
// (an empty note attribute found by the item patterns stays an empty error); otherwise the
// pack's state decides ("ok", or "warning" with something imported).
MServerResult parseResponse(std::string_view text);

// "&#xA;", "&lt;", "&gt;", "&amp;" replaced, in that order; nothing else is decoded.
std::string unescapeNote(std::string_view note);

}  // namespace torvak
