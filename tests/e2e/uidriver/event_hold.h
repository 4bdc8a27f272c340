// uidriver hold-event: an agent that is asked to end and does not.
#pragma once

#include <string>
#include <vector>

namespace uidriver {

// uidriver hold-event NAME MILLISECONDS
//     creates (or opens) the named event as a running agent holds its quit event, prints "held"
//     on standard output, keeps it for that long whatever is asked of it, closes it and prints
//     "released"; exit 1 when it cannot be created. Ending the driver's process lets it go too.
// `args` is the driver's whole command line.
int holdEvent(const std::vector<std::wstring>& args);

}  // namespace uidriver
