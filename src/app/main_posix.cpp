#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/agent_run.h"
#include "bridge/request_handlers.h"
#include "app/entry.h"
#include "common/standard_output.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    static torvak::MServerRequestHandlers handlers({}, torvak::writeStandardOutput);
    torvak::EntryHooks hooks{torvak::systemDesktop(), torvak::writeStandardOutput,
                             // Asking for a first key on the terminal comes with the headless
                             // agent's key entry; until then a start without units just runs.
                             nullptr, [] { torvak::runAgent(&handlers); }};
    int code = torvak::runEntry(args, hooks);
    // The agent's tasks may still be winding down; the process ends without waiting for them.
    std::fflush(nullptr);
    std::_Exit(code);
  } catch (const std::exception&) {
    return 1;  // not a success; the guard went with the unwinding
  }
}
