#include "settings/log_writer.h"

#include <algorithm>

#include "settings/file_store.h"

namespace torvak {

LogWriter::LogWriter(std::string folder, LogLimits limits)
    : folder_(std::move(folder)),
      path_(joinPath(folder_, kLogFileName)),
      limits_{limits.rotateAt, std::max(limits.kept, 1)} {}

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::string& folder, LogLimits limits) {
  if (Status made = makeDirectories(folder); !made) return made.error();
  std::unique_ptr<LogWriter> writer(new LogWriter(folder, limits));
  if (Status opened = writer->reopen(); !opened) return opened.error();
  return writer;
}

std::string LogWriter::numbered(int n) const {
  return path_ + "." + std::to_string(n);
}

// The folder is made again when it is gone: a user tidying up, or a cleaner, may delete it while
// the agent runs.
Status LogWriter::reopen() {
  file_.reset();
  Result<std::unique_ptr<AppendFile>> opened = openAppendFile(path_);
  if (!opened && opened.error().kind == ErrorKind::NotFound) {
    if (Status made = makeDirectories(folder_); !made) return made.error();
    opened = openAppendFile(path_);
  }
  if (!opened) return opened.error();
  Result<std::uint64_t> size = fileSize(path_);
  size_ = size ? size.value() : 0;
  if (size_ == 0) torn_ = false;  // a new file begins with a line of its own
  file_ = std::move(opened).value();
  return {};
}

Status LogWriter::makeRoomFor(std::size_t bytes) {
  if (size_ == 0 || size_ + bytes <= std::max(limits_.rotateAt, retryAt_)) return {};
  Status rotated = rotate();
  retryAt_ = rotated ? 0 : size_ + std::max<std::uint64_t>(limits_.rotateAt / 16, 1);
  return rotated;
}

// agent.log first goes to a name of its own: if it cannot be moved (held open), nothing else
// has moved either, and no older file is lost for a rotation that did not happen.
Status LogWriter::rotate() {
  file_.reset();
  Status moved = replaceFile(path_, numbered(0));
  if (!moved && moved.error().kind == ErrorKind::NotFound) return reopen();  // deleted by others
  if (!moved) {
    (void)reopen();
    return moved;
  }
  // An older file that cannot move is overwritten by the next: the log is best effort there.
  for (int n = limits_.kept; n >= 1; --n) (void)replaceFile(numbered(n - 1), numbered(n));
  return reopen();
}

Status LogWriter::append(std::string_view bytes) {
  // The open file outlives its name: deleted (with its folder or alone), it would take every
  // line on Linux and Wine without a trace on the disk. So the name is looked for each time.
  if (file_) {
    Result<std::uint64_t> size = fileSize(path_);
    if (!size && size.error().kind == ErrorKind::NotFound) file_.reset();
  }
  if (!file_) {
    if (Status opened = reopen(); !opened) return opened;
  }
  std::string_view line = bytes;
  std::string mended;
  if (torn_) {
    mended.reserve(bytes.size() + 1);
    mended.append("\n").append(bytes);
    line = mended;
  }
  Status written = file_->append(line, false);
  if (written) {
    size_ += line.size();
    torn_ = false;
    return written;
  }
  // A full disk takes a write in part (up to its last free block): what went is a line without
  // its end, and the next line would be glued to it.
  Result<std::uint64_t> size = fileSize(path_);
  if (!size || size.value() > size_) torn_ = true;
  if (size) size_ = size.value();
  return written;
}

}  // namespace torvak
