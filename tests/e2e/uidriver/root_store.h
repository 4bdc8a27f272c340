// uidriver trust-root: a test CA trusted by every Windows program of the prefix.
#pragma once

#include <string>
#include <vector>

namespace uidriver {

// uidriver trust-root add|remove PEMFILE
//     adds the certificate of PEMFILE to the current user's Root store (the Windows programs of
//     the prefix then trust what it issued), or removes it again; exit 1 when that fails.
//     Removing a certificate that is not there succeeds.
// `args` is the driver's whole command line.
int trustRoot(const std::vector<std::wstring>& args);

}  // namespace uidriver
