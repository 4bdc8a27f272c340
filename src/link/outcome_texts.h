// The words with which a result tells the service whether POHODA may hold the document: a
// failure before anything went to the mServer says the document was not imported; one after
// the document went out says it may have been.
#pragma once

#include <string>
#include <string_view>

namespace torvak {

// Follows the failure's own text when the document went to the mServer and no whole answer
// came back: POHODA finishes an import even when nobody waits for it.
inline constexpr std::string_view kMaybeImportedSentence =
    "Doklad mohl být v POHODĚ přesto naimportován: zkontrolujte to v POHODĚ, než ho pošlete "
    "znovu.";

// A failure before the document went anywhere: "Doklad nebyl naimportován: <why>".
inline std::string notImported(std::string_view why) {
  return "Doklad nebyl naimportován: " + std::string(why);
}

}  // namespace torvak
