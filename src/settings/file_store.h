// The few file operations the settings file needs. Paths are UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace torvak {

// `base` joined with `name` with the platform's separator, without doubled separators or
// . and .. parts.
std::string joinPath(std::string_view base, std::string_view name);

// The whole file; ErrorKind::NotFound when it or its folder does not exist.
Result<std::string> readWholeFile(const std::string& path);

// Creates the folder and every missing parent, asking for mode 0700 where modes exist; an
// existing folder is success.
Status makeDirectories(const std::string& path);

// Writes a temporary file beside `path`, flushes it to disk and renames it over `path`, so the
// file is always either the old or the new whole content. Mode 0600 where modes exist.
Status writeFileAtomically(const std::string& path, std::string_view bytes);

// Renames the file to `path` + suffix (+ "-2", "-3"... when that name is taken); returns the
// new path.
Result<std::string> moveAside(const std::string& path, std::string_view suffix);

}  // namespace torvak
