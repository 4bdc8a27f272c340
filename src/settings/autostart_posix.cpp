#include "settings/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "common/environment.h"
#include "common/system_error.h"
#include "settings/desktop_entry.h"
#include "settings/file_store.h"

namespace torvak {

namespace {

// XDG base directories: an unset, empty or relative XDG_CONFIG_HOME means ~/.config.
Result<std::string> autostartFolder() {
  if (auto config = getEnvironmentVariable("XDG_CONFIG_HOME"); config && config->starts_with('/')) {
    return joinPath(*config, "autostart");
  }
  if (auto home = getEnvironmentVariable("HOME"); home && !home->empty()) {
    return joinPath(joinPath(*home, ".config"), "autostart");
  }
  return Error{ErrorKind::NotFound, "cannot determine the autostart folder: HOME is not set"};
}

Result<std::string> entryPath() {
  Result<std::string> folder = autostartFolder();
  if (!folder) return folder.error();
  return joinPath(folder.value(), kAutostartEntryName);
}

// The kernel's link to the running program is absolute and resolved; it has no length limit of
// its own, so the buffer grows until the link fits.
Result<std::string> executablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return lastSystemError("readlink", "/proc/self/exe");
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

Status EnableAutoStart() {
  Result<std::string> executable = executablePath();
  if (!executable) return executable.error();
  std::optional<std::string> entry = autostartEntryFor(executable.value());
  if (!entry) {
    return Error{ErrorKind::Other, "the program's path cannot be written in an autostart entry"};
  }
  Result<std::string> folder = autostartFolder();
  if (!folder) return folder.error();
  if (Status status = makeDirectories(folder.value()); !status) return status;
  return writeFileAtomically(joinPath(folder.value(), kAutostartEntryName), *entry);
}

Status DisableAutoStart() {
  Result<std::string> path = entryPath();
  if (!path) return path.error();
  if (::unlink(path.value().c_str()) != 0) return lastSystemError("unlink", path.value());
  return {};
}

bool IsAutoStartEnabled() {
  Result<std::string> path = entryPath();
  if (!path) return false;
  struct stat info;
  if (::stat(path.value().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  Result<std::string> content = readWholeFile(path.value());
  return content && desktopEntryHasExec(content.value());
}

bool IsAutoStartStale() {
  Result<std::string> path = entryPath();
  if (!path) return false;
  Result<std::string> content = readWholeFile(path.value());
  if (!content) return false;
  std::optional<std::string> program = desktopExecProgram(content.value());
  // A bare name is looked up on the PATH of the session, which is not ours to judge.
  if (!program || !program->starts_with('/')) return false;
  struct stat info;
  if (::stat(program->c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace torvak
