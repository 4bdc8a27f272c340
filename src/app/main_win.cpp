#include <windows.h>

#include <exception>
#include <string>
#include <vector>

#include "app/agent_run.h"
#include "app/entry.h"
#include "app/standard_output.h"
#include "common/utf.h"

// A windowed program whose entry is wmain (linked with -municode), so every argument arrives as
// the user typed it, Czech letters included.
int wmain(int argc, wchar_t** argv) {
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(torvak::fromWide(argv[i]));
    torvak::EntryHooks hooks{torvak::systemDesktop(), torvak::writeStandardOutput,
                             // The key-entry window comes with the desktop shell; until then
                             // nothing asks for a first key.
                             nullptr, torvak::runAgent};
    return torvak::runEntry(args, hooks);
  } catch (const std::exception&) {
    return 1;  // not a success; the guard went with the unwinding
  }
}
