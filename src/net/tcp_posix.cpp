#include "net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/posix_handles.h"
#include "net/resolve.h"
#include "net/socket_error.h"

namespace torvak {

namespace {

// Waits until `fd` is ready for `events`; false when the deadline passes first (a socket that
// is ready at once still counts after it). Readiness includes errors and hang-ups, which the
// next call on the socket then reports.
Result<bool> waitReady(int fd, short events, TimePoint deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0 && millisecondsUntil(deadline) == 0) return false;
    if (ready < 0 && errno != EINTR) return socketError("poll", errno);
  }
}

class TcpStream final : public Stream {
 public:
  TcpStream(UniqueFd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}

  Result<std::size_t> read(std::span<char> buffer, TimePoint deadline) override {
    for (;;) {
      if (closed_) return useOfClosedConnection(context("read"));
      ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (got > 0) return static_cast<std::size_t>(got);
      // After close() our own shutdown() reads as an end of stream.
      if (got == 0)
        return closed_ ? Result<std::size_t>(useOfClosedConnection(context("read")))
                       : Result<std::size_t>(std::size_t{0});
      if (auto failed = wait(errno, POLLIN, deadline, "read")) return *failed;
    }
  }

  Status write(std::string_view bytes, TimePoint deadline) override {
    while (!bytes.empty()) {
      if (closed_) return useOfClosedConnection(context("write"));
      // MSG_NOSIGNAL: a peer that has gone must give EPIPE, not a SIGPIPE that ends the process.
      ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (auto failed = wait(errno, POLLOUT, deadline, "write")) return *failed;
    }
    return {};
  }

  // shutdown() wakes every poll() on the socket at once; the descriptor itself stays open
  // until the destructor, so that a racing read or write never reaches a reused number.
  void close() override {
    closed_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  std::string context(const char* op) const { return std::string(op) + " tcp " + peer_; }

  // After a call failed with `code`: waits when it would block, else gives the failure.
  std::optional<Error> wait(int code, short events, TimePoint deadline, const char* op) {
    if (code == EINTR) return std::nullopt;
    if (closed_) return useOfClosedConnection(context(op));
    if (code != EAGAIN && code != EWOULDBLOCK) return socketError(context(op), code);
    Result<bool> ready = waitReady(fd_.get(), events, deadline);
    if (!ready) return ready.error();
    if (!ready.value()) return ioTimeout(context(op));
    return std::nullopt;
  }

  UniqueFd fd_;
  const std::string peer_;
  std::atomic<bool> closed_{false};
};

// A non-blocking connect waited for with poll(), as connect() itself has no deadline.
Result<UniqueFd> connectTo(const SocketAddress& address, std::string_view dialed,
                           TimePoint deadline) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes, address.length);
  const auto* target = reinterpret_cast<const sockaddr*>(&storage);
  std::string context = "dial tcp " + address.text + ": connect";

  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return socketError("dial tcp " + address.text + ": socket", errno);
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd.get(), target, static_cast<socklen_t>(address.length)) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return socketError(context, errno);

  Result<bool> ready = waitReady(fd.get(), POLLOUT, deadline);
  if (!ready) return ready.error();
  if (!ready.value()) return ioTimeout("dial tcp " + std::string(dialed));
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure != 0) return socketError(context, failure);
  return fd;
}

}  // namespace

Result<std::unique_ptr<Stream>> connectTcp(std::string_view host, uint16_t port,
                                           TimePoint deadline) {
  Result<std::vector<SocketAddress>> addresses = resolveHost(host, port, deadline);
  if (!addresses) return addresses.error();
  std::string dialed = joinHostPort(host, port);
  std::optional<Error> first;
  for (const SocketAddress& address : addresses.value()) {
    Result<UniqueFd> fd = connectTo(address, dialed, deadline);
    if (fd) return std::unique_ptr<Stream>(new TcpStream(std::move(fd).value(), address.text));
    if (!first) first = fd.error();
    if (fd.error().kind == ErrorKind::Timeout) break;
  }
  return *first;
}

Result<std::vector<std::string>> lookupAddresses(std::string_view host, uint16_t port,
                                                 TimePoint deadline) {
  Result<std::vector<SocketAddress>> addresses = resolveHost(host, port, deadline);
  if (!addresses) return addresses.error();
  std::vector<std::string> ips;
  for (const SocketAddress& address : addresses.value()) ips.push_back(address.ip);
  return ips;
}

}  // namespace torvak
