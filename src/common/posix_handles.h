// Handle kinds of POSIX systems.
#pragma once

#include <unistd.h>

#include "common/unique_handle.h"

namespace torvak {

struct FileDescriptorTraits {
  using Type = int;
  static constexpr int invalid() { return -1; }
  static void close(int fd) { ::close(fd); }
};
using UniqueFd = UniqueHandle<FileDescriptorTraits>;

}  // namespace torvak
