// The few file operations the agent's own files need. Paths are UTF-8 text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/deadline.h"
#include "common/result.h"

namespace torvak {

// `base` joined with `name` with the platform's separator, without doubled separators or
// . and .. parts.
std::string joinPath(std::string_view base, std::string_view name);

// The whole file; ErrorKind::NotFound when it or its folder does not exist. On Windows the
// file is opened sharing reading, writing and deleting, so that we never lock others out.
Result<std::string> readWholeFile(const std::string& path);

// The whole file, for a file the agent cannot do without. ErrorKind::NotFound at once; any other
// failure (another program holding the file open, access denied, an I/O error) is retried after
// 100 ms, then after twice as long each time (at most 2 s), until `patience` has passed since
// the call; then that failure is returned (ErrorKind::Io, its text naming the OS error).
// Blocks the calling thread; waits on the steady clock. A patience of zero reads once.
Result<std::string> readWholeFilePatiently(const std::string& path, Clock::duration patience);

// The file in pieces of at most 64 KiB, handed to `take` in order, so that a large file never
// sits in memory whole. Sharing as readWholeFile. ErrorKind::NotFound when it does not exist.
Status readFileInPieces(const std::string& path, const std::function<void(std::string_view)>& take);

// The same with readWholeFilePatiently's retries; `restart` is called before every attempt
// (the pieces of a failed attempt are to be forgotten).
Status readFileInPiecesPatiently(const std::string& path, Clock::duration patience,
                                 const std::function<void()>& restart,
                                 const std::function<void(std::string_view)>& take);

enum class PathKind { Missing, File, Folder, Other };
// What is at `path`, following links.
Result<PathKind> pathKind(const std::string& path);

// Creates the folder and every missing parent, asking for mode 0700 where modes exist; an
// existing folder is success.
Status makeDirectories(const std::string& path);

// Writes a temporary file beside `path`, flushes it to disk and renames it over `path`, so the
// file is always either the old or the new whole content. Mode 0600 where modes exist.
Status writeFileAtomically(const std::string& path, std::string_view bytes);

// Renames `from` to `to`, replacing a file of that name. ErrorKind::NotFound when `from` does
// not exist.
Status replaceFile(const std::string& from, const std::string& to);

// The file's size in bytes; ErrorKind::NotFound when it does not exist.
Result<std::uint64_t> fileSize(const std::string& path);

// Renames the file to `path` + suffix (+ "-2", "-3"... when that name is taken); returns the
// new path.
Result<std::string> moveAside(const std::string& path, std::string_view suffix);

}  // namespace torvak
