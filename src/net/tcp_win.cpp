#include "net/tcp.h"

// Winsock before windows.h.
#include "net/winsock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/system_error.h"
#include "common/win_handles.h"
#include "net/resolve.h"
#include "net/socket_error.h"

namespace torvak {

namespace {

constexpr std::size_t kMaxTransfer = 1 << 20;

UniqueKernelHandle newManualResetEvent() {
  return UniqueKernelHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// WaitForMultipleObjects until one of `handles` is set or `deadline` passes.
DWORD waitUntil(const HANDLE* handles, DWORD count, TimePoint deadline) {
  for (;;) {
    int left = millisecondsUntil(deadline);
    DWORD result = WaitForMultipleObjects(count, handles, FALSE,
                                          left < 0 ? INFINITE : static_cast<DWORD>(left));
    // A wait is at most 2^30 ms at a time; a far deadline takes several.
    if (result != WAIT_TIMEOUT || millisecondsUntil(deadline) == 0) return result;
  }
}

enum class Direction { Read, Write };
enum class WaitEnd { Completed, Expired, Stopped };

// Overlapped I/O, so that one reader and one writer each wait on their own event, and close()
// ends both waits through a shared cancel event (a plain shutdown() does not complete a
// pending receive). An overlapped call that ends early is cancelled and waited for, as its
// buffer and OVERLAPPED must outlive it.
class TcpStream final : public Stream {
 public:
  TcpStream(UniqueSocket socket, std::string peer)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        cancel_(newManualResetEvent()),
        readDone_(newManualResetEvent()),
        writeDone_(newManualResetEvent()) {}

  bool valid() const { return cancel_ && readDone_ && writeDone_; }

  Result<std::size_t> read(std::span<char> buffer, TimePoint deadline) override {
    Result<DWORD> got = transfer(Direction::Read, buffer.data(), buffer.size(), deadline);
    if (!got) return got.error();
    return static_cast<std::size_t>(got.value());  // 0: the peer ended the stream
  }

  Status write(std::string_view bytes, TimePoint deadline) override {
    while (!bytes.empty()) {
      // WSASend only reads the buffer.
      char* data = const_cast<char*>(bytes.data());
      Result<DWORD> sent = transfer(Direction::Write, data, bytes.size(), deadline);
      if (!sent) return sent.error();
      bytes.remove_prefix(sent.value());
    }
    return {};
  }

  // The socket itself is closed only in the destructor, so that a racing call never reaches
  // a reused handle; shutdown() tells the peer at once.
  void close() override {
    closed_ = true;
    SetEvent(cancel_.get());
    ::shutdown(socket_.get(), SD_BOTH);
  }

 private:
  std::string context(Direction direction) const {
    return (direction == Direction::Read ? "read tcp " : "write tcp ") + peer_;
  }

  Result<DWORD> transfer(Direction direction, char* data, std::size_t size, TimePoint deadline) {
    if (closed_) return useOfClosedConnection(context(direction));
    HANDLE done = (direction == Direction::Read ? readDone_ : writeDone_).get();
    ResetEvent(done);
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = done;
    WSABUF buffer{static_cast<ULONG>(std::min(size, kMaxTransfer)), data};
    DWORD flags = 0;
    int started = direction == Direction::Read
                      ? WSARecv(socket_.get(), &buffer, 1, nullptr, &flags, &overlapped, nullptr)
                      : WSASend(socket_.get(), &buffer, 1, nullptr, 0, &overlapped, nullptr);
    if (started != 0 && WSAGetLastError() != WSA_IO_PENDING) {
      return failure(direction, WaitEnd::Completed, WSAGetLastError());
    }
    WaitEnd end = waitFor(overlapped, deadline);
    DWORD bytes = 0;
    if (!WSAGetOverlappedResult(socket_.get(), &overlapped, &bytes, TRUE, &flags)) {
      return failure(direction, end, WSAGetLastError());
    }
    // After close() our own shutdown() completes a receive with nothing.
    if (closed_) return useOfClosedConnection(context(direction));
    return bytes;
  }

  WaitEnd waitFor(WSAOVERLAPPED& overlapped, TimePoint deadline) {
    HANDLE handles[] = {overlapped.hEvent, cancel_.get()};
    DWORD result = waitUntil(handles, 2, deadline);
    if (result == WAIT_OBJECT_0) return WaitEnd::Completed;
    CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), &overlapped);
    return result == WAIT_TIMEOUT ? WaitEnd::Expired : WaitEnd::Stopped;
  }

  Error failure(Direction direction, WaitEnd end, int code) const {
    if (closed_) return useOfClosedConnection(context(direction));
    if (end == WaitEnd::Expired) return ioTimeout(context(direction));
    return socketError(context(direction), code);
  }

  UniqueSocket socket_;
  const std::string peer_;
  std::atomic<bool> closed_{false};
  UniqueKernelHandle cancel_;     // set by close()
  UniqueKernelHandle readDone_;   // the reader's OVERLAPPED event
  UniqueKernelHandle writeDone_;  // the writer's OVERLAPPED event
};

UniqueSocket newSocket(int family) {
  UniqueSocket socket(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket) {
    BOOL on = TRUE;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
  }
  return socket;
}

// connect() has no deadline: WSAEventSelect makes the socket non-blocking and reports the
// outcome as FD_CONNECT on an event we can wait for.
Result<UniqueSocket> connectTo(const SocketAddress& address, std::string_view dialed,
                               TimePoint deadline) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes, address.length);
  std::string context = "dial tcp " + address.text + ": connect";
  UniqueSocket socket = newSocket(storage.ss_family);
  if (!socket) return socketError("dial tcp " + address.text + ": socket", WSAGetLastError());
  UniqueKernelHandle connected = newManualResetEvent();
  if (!connected) return lastSystemError("CreateEventW");
  if (WSAEventSelect(socket.get(), connected.get(), FD_CONNECT) != 0) {
    return socketError(context, WSAGetLastError());
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage),
                static_cast<int>(address.length)) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    return socketError(context, WSAGetLastError());
  }
  HANDLE handle = connected.get();
  if (waitUntil(&handle, 1, deadline) == WAIT_TIMEOUT) {
    return ioTimeout("dial tcp " + std::string(dialed));
  }
  WSANETWORKEVENTS events{};
  if (WSAEnumNetworkEvents(socket.get(), connected.get(), &events) != 0) {
    return socketError(context, WSAGetLastError());
  }
  if ((events.lNetworkEvents & FD_CONNECT) && events.iErrorCode[FD_CONNECT_BIT] != 0) {
    return socketError(context, events.iErrorCode[FD_CONNECT_BIT]);
  }
  // Back to a blocking socket: from here overlapped calls do the waiting.
  WSAEventSelect(socket.get(), nullptr, 0);
  u_long nonBlocking = 0;
  ioctlsocket(socket.get(), FIONBIO, &nonBlocking);
  return socket;
}

}  // namespace

Result<std::unique_ptr<Stream>> connectTcp(std::string_view host, uint16_t port,
                                           TimePoint deadline) {
  if (!startWinsock()) return Error{ErrorKind::Io, "dial tcp: winsock unavailable"};
  Result<std::vector<SocketAddress>> addresses = resolveHost(host, port, deadline);
  if (!addresses) return addresses.error();
  std::string dialed = joinHostPort(host, port);
  std::optional<Error> first;
  for (const SocketAddress& address : addresses.value()) {
    Result<UniqueSocket> socket = connectTo(address, dialed, deadline);
    if (socket) {
      auto stream = std::make_unique<TcpStream>(std::move(socket).value(), address.text);
      if (!stream->valid()) return lastSystemError("CreateEventW");
      return std::unique_ptr<Stream>(std::move(stream));
    }
    if (!first) first = socket.error();
    if (socket.error().kind == ErrorKind::Timeout) break;
  }
  return *first;
}

Result<std::vector<std::string>> lookupAddresses(std::string_view host, uint16_t port,
                                                 TimePoint deadline) {
  if (!startWinsock()) return Error{ErrorKind::Io, "lookup: winsock unavailable"};
  Result<std::vector<SocketAddress>> addresses = resolveHost(host, port, deadline);
  if (!addresses) return addresses.error();
  std::vector<std::string> ips;
  for (const SocketAddress& address : addresses.value()) ips.push_back(address.ip);
  return ips;
}

}  // namespace torvak
