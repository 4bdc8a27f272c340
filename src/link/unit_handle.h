// The name of a unit for those who must not see its key: the local control channel's clients.
#pragma once

#include <string>
#include <string_view>

namespace torvak {

// 16 hexadecimal digits of a hash of the key, like the journal's file name (journalFileName)
// but of another text, so that the one does not give the other away. The same key always
// gives the same handle.
std::string unitHandle(std::string_view apiKey);

}  // namespace torvak
