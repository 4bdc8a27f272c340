#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/agent_run.h"
#include "bridge/request_handlers.h"
#include "app/entry.h"
#include "common/standard_output.h"
#include "common/utf.h"

// A windowed program whose entry is wmain (linked with -municode), so every argument arrives as
// the user typed it, Czech letters included.
int wmain(int argc, wchar_t** argv) {
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(torvak::fromWide(argv[i]));
    static torvak::MServerRequestHandlers handlers({}, torvak::writeStandardOutput);
    torvak::EntryHooks hooks{torvak::systemDesktop(), torvak::writeStandardOutput,
                             // The key-entry window comes with the desktop shell; until then
                             // nothing asks for a first key.
                             nullptr, [] { torvak::runAgent(&handlers); }};
    int code = torvak::runEntry(args, hooks);
    // The agent's tasks may still be winding down; the process ends without waiting for them.
    std::fflush(nullptr);
    std::_Exit(code);
  } catch (const std::exception&) {
    return 1;  // not a success; the guard went with the unwinding
  }
}
