#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/detached_thread.h"
#include "common/system_error.h"
#include "common/utf.h"
#include "common/win_handles.h"
#include "control/control_channel.h"
#include "control/control_protocol.h"

namespace torvak {

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\TORVAKAgent";

// What a client asks of the pipe: no more than the access list lets users have (GENERIC_WRITE
// would include FILE_CREATE_PIPE_INSTANCE, which it denies).
constexpr DWORD kClientAccess =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;

// What the server's threads share; the last of them frees it.
struct ServerState {
  std::wstring name;
  std::string address;
  ControlHandler handler;
  ControlServerOptions options;
  UniqueLocalMemory descriptor;
  SECURITY_ATTRIBUTES attributes{};
  UniqueKernelHandle stop;  // set when the server object is destroyed
  std::atomic<std::size_t> connections{0};
};

class WinControlServer : public ControlServer {
 public:
  explicit WinControlServer(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  ~WinControlServer() override { SetEvent(state_->stop.get()); }
  const std::string& address() const override { return state_->address; }

 private:
  std::shared_ptr<ServerState> state_;
};

DWORD millisecondsLeft(TimePoint deadline) {
  int left = millisecondsUntil(deadline);
  return left < 0 ? INFINITE : static_cast<DWORD>(left);
}

// Completes an overlapped read or write begun on `handle` (`started`: what the call returned),
// cancelling it when `deadline` passes first. False with the last error set when it failed
// (ERROR_MORE_DATA: a message longer than the buffer, the buffer filled).
bool finishIo(HANDLE handle, OVERLAPPED& overlapped, BOOL started, DWORD& transferred,
              TimePoint deadline) {
  if (!started && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(overlapped.hEvent, millisecondsLeft(deadline)) != WAIT_OBJECT_0) {
      CancelIoEx(handle, &overlapped);
      GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
  } else if (!started && GetLastError() != ERROR_MORE_DATA) {
    return false;
  }
  return GetOverlappedResult(handle, &overlapped, &transferred, FALSE) != 0;
}

enum class Received { Message, TooLarge, Closed };

// One message; longer than kMaxControlMessage: TooLarge, the rest of it read and dropped.
Received readMessage(HANDLE pipe, HANDLE event, TimePoint deadline, std::string& message) {
  message.resize(kMaxControlMessage);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD got = 0;
  BOOL started =
      ReadFile(pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped);
  if (finishIo(pipe, overlapped, started, got, deadline)) {
    message.resize(got);
    return Received::Message;
  }
  if (GetLastError() != ERROR_MORE_DATA) return Received::Closed;
  std::string rest(64 * 1024, '\0');
  for (;;) {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    started = ReadFile(pipe, rest.data(), static_cast<DWORD>(rest.size()), nullptr, &overlapped);
    if (finishIo(pipe, overlapped, started, got, deadline)) return Received::TooLarge;
    if (GetLastError() != ERROR_MORE_DATA) return Received::Closed;
  }
}

bool writeMessage(HANDLE pipe, HANDLE event, std::string_view message, TimePoint deadline) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD written = 0;
  BOOL started =
      WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped);
  return finishIo(pipe, overlapped, started, written, deadline) && written == message.size();
}

bool isMember(HANDLE token, PSID group) {
  BOOL member = FALSE;
  return CheckTokenMembership(token, group, &member) && member;
}

// A member of Administrators, or a UAC-filtered administrator whose elevated half is one.
bool isAdministrator(HANDLE token) {
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) {
    return false;
  }
  if (isMember(token, administrators)) return true;
  TOKEN_LINKED_TOKEN linked{};
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &length)) return false;
  UniqueKernelHandle elevated(linked.LinkedToken);
  return isMember(elevated.get(), administrators);
}

// After the first message: the pipe lets the server impersonate its client only once it has
// read from it.
CallerIdentity identify(HANDLE pipe) {
  CallerIdentity caller;
  ULONG processId = 0;
  if (GetNamedPipeClientProcessId(pipe, &processId)) caller.processId = processId;
  if (!ImpersonateNamedPipeClient(pipe)) return caller;
  HANDLE token = nullptr;
  BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // A thread that went on as its client would serve every later request with the client's
  // rights: the process must not go on.
  if (!RevertToSelf()) std::abort();
  if (!opened) return caller;
  UniqueKernelHandle owned(token);
  caller.administrator = isAdministrator(owned.get());
  return caller;
}

std::string bounded(std::string answer) {
  if (answer.size() <= kMaxControlMessage) return answer;
  return writeRefusal(
      {ControlFailure::Failed,
       "Odpověď agenta by byla delší než " + std::to_string(kMaxControlMessage / 1024) + " KiB."});
}

void serveConnection(const std::shared_ptr<ServerState>& state, UniqueFileHandle pipe) {
  UniqueKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (event) {
    std::optional<CallerIdentity> caller;
    std::string message;
    for (;;) {
      Received received =
          readMessage(pipe.get(), event.get(), deadlineAfter(state->options.idleLimit), message);
      if (received == Received::Closed) break;
      if (!caller) caller = identify(pipe.get());
      std::string answer = received == Received::TooLarge
                               ? writeRefusal(tooLargeRefusal())
                               : bounded(state->handler(message, *caller));
      if (!writeMessage(pipe.get(), event.get(), answer, deadlineAfter(state->options.idleLimit))) {
        break;  // the client has gone
      }
    }
  }
  --state->connections;
}

UniqueFileHandle createInstance(ServerState& state, bool first) {
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  auto instances = static_cast<DWORD>(state.options.maxConnections + 1);
  return UniqueFileHandle(CreateNamedPipeW(
      state.name.c_str(), openMode,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      instances < PIPE_UNLIMITED_INSTANCES ? instances : PIPE_UNLIMITED_INSTANCES,
      static_cast<DWORD>(kMaxControlMessage), static_cast<DWORD>(kMaxControlMessage), 0,
      &state.attributes));
}

// Until a client connects to `pipe` (true) or the server stops (false).
bool waitForClient(ServerState& state, HANDLE pipe, HANDLE event) {
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    if (ConnectNamedPipe(pipe, &overlapped)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error == ERROR_IO_PENDING) {
      HANDLE waits[2] = {event, state.stop.get()};
      DWORD waited = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      DWORD ignored = 0;
      if (waited != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
        return false;
      }
      if (GetOverlappedResult(pipe, &overlapped, &ignored, FALSE)) return true;
    }
    // A client that came and went (ERROR_NO_DATA), or another failure: the instance again.
    DisconnectNamedPipe(pipe);
    if (WaitForSingleObject(state.stop.get(), error == ERROR_NO_DATA ? 0 : 100) == WAIT_OBJECT_0) {
      return false;
    }
  }
}

void acceptLoop(const std::shared_ptr<ServerState>& state, UniqueFileHandle listening) {
  UniqueKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  while (listening && waitForClient(*state, listening.get(), event.get())) {
    // Every connection served: this one is let go at once (an answer would have to wait for the
    // client to read it, and hold up every later client meanwhile).
    if (state->connections.load() >= state->options.maxConnections) {
      DisconnectNamedPipe(listening.get());
      continue;
    }
    ++state->connections;
    auto served = std::make_shared<UniqueFileHandle>(std::move(listening));
    if (!startDetachedThread([state, served] { serveConnection(state, std::move(*served)); })) {
      --state->connections;
    }
    // The next instance; none while every instance is taken, until one is free again.
    while (!(listening = createInstance(*state, false))) {
      if (WaitForSingleObject(state->stop.get(), 100) == WAIT_OBJECT_0) return;
    }
  }
}

}  // namespace

std::string defaultControlAddress() {
  return fromWide(kPipeName);
}

Result<std::unique_ptr<ControlServer>> startControlServer(ControlHandler handler,
                                                          ControlServerOptions options) {
  auto state = std::make_shared<ServerState>();
  state->address = options.address.empty() ? defaultControlAddress() : options.address;
  state->name = toWide(state->address);
  state->handler = std::move(handler);
  state->options = std::move(options);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kControlPipeSddl, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return lastSystemError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  state->descriptor.reset(descriptor);
  state->attributes = {sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  state->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->stop) return lastSystemError("CreateEventW");
  // The first instance here, so that a name another process holds is this call's failure.
  UniqueFileHandle first = createInstance(*state, true);
  if (!first) return lastSystemError("CreateNamedPipeW", state->address);
  auto listening = std::make_shared<UniqueFileHandle>(std::move(first));
  if (!startDetachedThread([state, listening] { acceptLoop(state, std::move(*listening)); })) {
    return Error{ErrorKind::Io, "vlákno řídicího kanálu nelze spustit"};
  }
  return std::unique_ptr<ControlServer>(new WinControlServer(state));
}

Result<std::string> askControl(std::string_view request, Clock::duration patience,
                               const std::string& address) {
  TimePoint deadline = deadlineAfter(patience);
  std::wstring name = address.empty() ? std::wstring(kPipeName) : toWide(address);
  std::string shown = fromWide(name);
  UniqueFileHandle pipe;
  for (;;) {
    // Identification only: the agent may learn who asks, never act as them.
    pipe.reset(CreateFileW(name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr));
    if (pipe) break;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      return Error{ErrorKind::NotFound, lastSystemError("CreateFileW", shown).text};
    }
    if (error != ERROR_PIPE_BUSY) return lastSystemError("CreateFileW", shown);
    if (millisecondsUntil(deadline) == 0) {
      return Error{ErrorKind::Timeout, "agent nepřijal spojení včas"};
    }
    DWORD wait = millisecondsLeft(deadline);
    WaitNamedPipeW(name.c_str(), wait < 100 ? wait : 100);
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
    return lastSystemError("SetNamedPipeHandleState", shown);
  }
  UniqueKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return lastSystemError("CreateEventW");
  if (!writeMessage(pipe.get(), event.get(), request, deadline)) {
    if (GetLastError() == ERROR_TIMEOUT) {
      return Error{ErrorKind::Timeout, "agent nepřijal požadavek včas"};
    }
    return lastSystemError("WriteFile", shown);
  }
  std::string answer;
  switch (readMessage(pipe.get(), event.get(), deadline, answer)) {
    case Received::Message:
      return answer;
    case Received::TooLarge:
      return Error{ErrorKind::Protocol, "odpověď agenta je příliš dlouhá"};
    case Received::Closed:
      break;
  }
  if (GetLastError() == ERROR_TIMEOUT) return Error{ErrorKind::Timeout, "agent neodpověděl včas"};
  return Error{ErrorKind::Closed, "agent ukončil spojení bez odpovědi"};
}

}  // namespace torvak
