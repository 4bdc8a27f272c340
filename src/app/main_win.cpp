#include <string>
#include <vector>

#include "app/agent_main.h"
#include "common/utf.h"

// A windowed program whose entry is wmain (linked with -municode), so every argument arrives as
// the user typed it, Czech letters included.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(torvak::fromWide(argv[i]));
  torvak::agentMain(args);
}
