/*
 * Sends one file as a single message over a named pipe and prints the message that comes back.
 * pipeSend reads the file before it touches the pipe, then opens the pipe for overlapped I/O so
 * that finish can put a time limit on the write and on each read. A wrong command line or an
 * unreadable file returns 2, a failure on the pipe 1. Standard output gets nothing until the whole
 * answer has arrived.
 */
#include "pipe_client.h"

#include <windows.h>

#include <string>

#include "handle.h"

namespace uidriver {

namespace {

// Applies to each write or read separately, so an answer that takes several reads may take longer
// in total.
constexpr DWORD kAnswerTimeoutMs = 10000;

void writeText(DWORD which, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool readWholeFile(const std::wstring& path, std::string& bytes) {
  Handle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return false;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
    bytes.append(chunk, got);
  }
  return true;
}

// Completes an overlapped operation within the answer's time; false when it failed or ran out.
bool finish(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD& transferred) {
  if (!started && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(overlapped.hEvent, kAnswerTimeoutMs) != WAIT_OBJECT_0) {
      // The system may still use the OVERLAPPED and the caller's buffer until the cancelled
      // operation has ended. Waiting for that here keeps it from writing into memory the caller
      // has already released.
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
      return false;
    }
  } else if (!started && GetLastError() != ERROR_MORE_DATA) {
    return false;
  }
  // ERROR_MORE_DATA counts as success: the buffer was filled and transferred is set, but the
  // message has more to give.
  return GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) ||
         GetLastError() == ERROR_MORE_DATA;
}

}  // namespace

int pipeSend(const std::vector<std::wstring>& args) {
  if (args.size() != 4) {
    writeText(STD_ERROR_HANDLE, "uidriver: usage: uidriver pipe-send PIPE FILE\n");
    return 2;
  }
  std::string message;
  if (!readWholeFile(args[3], message)) {
    writeText(STD_ERROR_HANDLE, "uidriver: cannot read the message's file\n");
    return 2;
  }
  // The rights the pipe's access list gives users; GENERIC_WRITE would ask for more. While the
  // agent is between two instances of the pipe, the pipe is busy for a moment.
  Handle pipe;
  for (int tries = 0; tries < 100; ++tries) {
    pipe = Handle(CreateFileW(args[2].c_str(),
                              FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES |
                                  FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                              0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    // Only a busy pipe is worth another try; a missing pipe or refused access ends the loop at
    // once. With 100 tries of up to 100 ms each, the waiting adds up to about 10 s at most.
    if (pipe.valid() || GetLastError() != ERROR_PIPE_BUSY) break;
    WaitNamedPipeW(args[2].c_str(), 100);
  }
  if (!pipe.valid()) return 1;
  // A client's end opens in byte mode, where a read does not show where a message ends.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return 1;
  // Manual-reset, so the event stays signalled after the wait in finish. The write and the reads
  // can share it because they run one after another.
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  DWORD done = 0;
  BOOL started = WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), nullptr,
                           &overlapped);
  if (!finish(pipe.get(), overlapped, started, done)) return 1;
  std::string answer;
  for (;;) {
    // An answer of 100000 bytes comes as one read of 65536 and another of 34464.
    std::string chunk(65536, '\0');
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    started =
        ReadFile(pipe.get(), chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &overlapped);
    if (!finish(pipe.get(), overlapped, started, done)) return 1;
    bool more = GetLastError() == ERROR_MORE_DATA;
    answer.append(chunk.data(), done);
    if (!more) break;
  }
  writeText(STD_OUTPUT_HANDLE, answer + "\n");
  return 0;
}

}  // namespace uidriver
