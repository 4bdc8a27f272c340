// uidriver hold-file, hold-event and set-event: what another program does to the files and the
// events that the agent uses.
#pragma once

#include <string>
#include <vector>

namespace uidriver {

// uidriver hold-file [--share-read-write] PATH MILLISECONDS
//     opens the file sharing nothing (no other reader, writer or deleter, as an antivirus scan or
//     a backup may hold it), prints "held" on standard output once it is open, keeps it so for
//     that long, closes it and prints "released"; exit 1 when it cannot be opened. Ending the
//     driver's process lets the file go as well. With --share-read-write others may read and
//     write it meanwhile, but not delete it nor rename another file over it (as backup tools
//     and sync clients hold files).
// `args` is the driver's whole command line.
int holdFile(const std::vector<std::wstring>& args);

// uidriver hold-event NAME MILLISECONDS
//     creates (or opens) the named event as a running agent holds its quit event, and holds it
//     the same way: an agent that is asked to end and does not.
int holdEvent(const std::vector<std::wstring>& args);

// uidriver set-event NAME
//     sets the named event, as the installer sets the agent's quit event; exit 1 when no such
//     event exists (no agent runs) or it cannot be set.
int setEvent(const std::vector<std::wstring>& args);

}  // namespace uidriver
