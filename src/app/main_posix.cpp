#include <string>
#include <vector>

#include "app/agent_main.h"

int main(int argc, char** argv) { torvak::agentMain(std::vector<std::string>(argv, argv + argc)); }
