#include <exception>
#include <string>
#include <vector>

#include "app/agent_run.h"
#include "app/entry.h"
#include "app/standard_output.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    torvak::EntryHooks hooks{torvak::systemDesktop(), torvak::writeStandardOutput,
                             // The first key is read from the terminal once the headless agent
                             // runs connections; until then nothing asks for one.
                             nullptr, torvak::runAgent};
    return torvak::runEntry(args, hooks);
  } catch (const std::exception&) {
    return 1;  // not a success; the guard went with the unwinding
  }
}
