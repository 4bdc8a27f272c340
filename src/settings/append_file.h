// A file that only grows: each append lands after everything written before, and a durable
// append is on the disk when it returns. A crash can cut only the last append short; a failed
// append (a full disk) is cut back off, so that no part of it glues onto the next one.
// One writer: not thread-safe, and no other program should append to the same file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace torvak {

inline constexpr int kTornAppend = 1;

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Appends every byte; with `durable`, also flushes the file to the disk. On failure the file
  // is cut back to its length before the call; when even that fails the error's code is
  // kTornAppend: the file may end in part of these bytes.
  virtual Status append(std::string_view bytes, bool durable) = 0;
};

// Opens the file for appending, creating it (mode 0600) when missing. Other processes may read,
// write, rename or delete it meanwhile (a backup, an antivirus scan).
Result<std::unique_ptr<AppendFile>> openAppendFile(const std::string& path);

}  // namespace torvak
