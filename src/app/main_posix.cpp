#include <malloc.h>

#include <string>
#include <vector>

#include "app/agent_main.h"

int main(int argc, char** argv) {
  // glibc gives each thread that finds the allocator busy an arena of its own, up to eight per
  // core; with a thread or two per unit, what a thousand units leave in those arenas stays
  // resident, about a third of each idle unit's memory. The agent mostly waits: two will do.
  (void)mallopt(M_ARENA_MAX, 2);
  torvak::agentMain(std::vector<std::string>(argv, argv + argc));
}
