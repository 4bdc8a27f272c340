/*
 * Answers each machine folder call with the same NotFound error and touches no file, so that
 * shared callers get a failure instead of a path.
 */
#include "settings/agent_files.h"

namespace torvak {

namespace {

Error noMachineFolder() {
  return Error{ErrorKind::NotFound, "the Linux agent keeps its files per user only"};
}

}  // namespace

Status makeSecuredFolder(const std::string&, bool) {
  return noMachineFolder();
}

Result<std::string> machineFolderPath() {
  return noMachineFolder();
}

Result<std::string> prepareMachineFolder() {
  return noMachineFolder();
}

Result<std::string> getMachineFolder() {
  return noMachineFolder();
}

}  // namespace torvak
