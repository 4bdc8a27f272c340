#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "common/detached_thread.h"
#include "common/environment.h"
#include "common/posix_handles.h"
#include "common/system_error.h"
#include "control/control_channel.h"
#include "control/control_protocol.h"

namespace torvak {

namespace {

constexpr int kBacklog = 16;

// What the server's threads share; the last of them frees it.
struct ServerState {
  std::string path;
  ControlHandler handler;
  ControlServerOptions options;
  UniqueFd listener;
  UniqueFd stopRead;
  std::atomic<std::size_t> connections{0};
};

class PosixControlServer : public ControlServer {
 public:
  PosixControlServer(std::string path, struct stat bound, UniqueFd stopWrite)
      : path_(std::move(path)), bound_(bound), stopWrite_(std::move(stopWrite)) {}
  // The socket file is removed here, before the caller can start another server on the path,
  // so that no client finds a socket nobody serves; closing the pipe's writing end then wakes
  // the accepting thread, which closes the socket. Only tests end a server: the agent's serves
  // until the process ends, and its file is replaced at the next start.
  ~PosixControlServer() override {
    struct stat onDisk {};
    if (::lstat(path_.c_str(), &onDisk) == 0 && onDisk.st_ino == bound_.st_ino &&
        onDisk.st_dev == bound_.st_dev) {
      (void)::unlink(path_.c_str());
    }
    stopWrite_.reset();
  }
  const std::string& address() const override { return path_; }

 private:
  std::string path_;
  struct stat bound_;
  UniqueFd stopWrite_;
};

std::optional<std::string> usableRuntimeFolder() {
  std::optional<std::string> runtime = getEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  struct stat info {};
  if (::lstat(runtime->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid()) {
    return std::nullopt;  // e.g. another user's, left over after su
  }
  return runtime;
}

std::string fallbackFolder() {
  return "/tmp/torvak-agent-" + std::to_string(::geteuid());
}

// The fallback folder under /tmp, where anyone may have put something first: it must be ours
// alone, for the server to serve there and for a client to trust what answers there.
Status checkFallbackFolder(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return lastSystemError("lstat", folder);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return Error{ErrorKind::Io, "složka " + folder +
                                    " nepatří tomuto uživateli, není to složka nebo ji mohou "
                                    "číst i jiní"};
  }
  return {};
}

Status prepareFallbackFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return lastSystemError("mkdir", folder);
  }
  return checkFallbackFolder(folder);
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return Error{ErrorKind::Io, "cesta soketu je příliš dlouhá: " + path};
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A socket file from an agent that is gone is removed; anything else in its place is left.
Status clearStaleSocket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? Status() : Status(lastSystemError("lstat", path));
  }
  if (!S_ISSOCK(info.st_mode)) return Error{ErrorKind::Io, path + " není soket"};
  if (::unlink(path.c_str()) != 0) return lastSystemError("unlink", path);
  return {};
}

Result<UniqueFd> listenAt(const std::string& path) {
  Result<sockaddr_un> address = socketAddress(path);
  if (!address) return address.error();
  if (Status cleared = clearStaleSocket(path); !cleared) return cleared.error();
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) return lastSystemError("socket");
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.value()),
             sizeof address.value()) != 0) {
    return lastSystemError("bind", path);
  }
  if (::chmod(path.c_str(), 0600) != 0) return lastSystemError("chmod", path);
  if (::listen(socket.get(), kBacklog) != 0) return lastSystemError("listen", path);
  return socket;
}

CallerIdentity peerOf(int fd) {
  CallerIdentity caller;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    caller.processId = static_cast<unsigned long>(credentials.pid);
    caller.user = "uid " + std::to_string(credentials.uid);
    caller.administrator = credentials.uid == 0 || credentials.uid == ::geteuid();
  }
  return caller;
}

enum class Received { Message, TooLarge, Closed };

// One message; longer than kMaxControlMessage: TooLarge, the rest of it dropped. A read of
// nothing is an empty message unless the peer has hung up (`hungUp`, as poll saw it).
Received receiveMessage(int fd, bool hungUp, std::string& message) {
  message.resize(kMaxControlMessage + 1);
  iovec piece{message.data(), message.size()};
  msghdr header{};
  header.msg_iov = &piece;
  header.msg_iovlen = 1;
  ssize_t got;
  do got = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got < 0 || (got == 0 && hungUp)) return Received::Closed;
  message.resize(static_cast<std::size_t>(got));
  if ((header.msg_flags & MSG_TRUNC) != 0 || message.size() > kMaxControlMessage) {
    return Received::TooLarge;
  }
  return Received::Message;
}

bool sendMessage(int fd, std::string_view message) {
  ssize_t sent;
  do sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

// The events poll saw, 0 when none came within the time.
short waitReadable(int fd, int milliseconds) {
  pollfd watched{fd, POLLIN | POLLRDHUP, 0};
  int ready;
  do ready = ::poll(&watched, 1, milliseconds);
  while (ready < 0 && errno == EINTR);
  return ready > 0 ? watched.revents : 0;
}

// The answer as the channel may carry it.
std::string bounded(std::string answer) {
  if (answer.size() <= kMaxControlMessage) return answer;
  return writeRefusal(
      {ControlFailure::Failed,
       "Odpověď agenta by byla delší než " + std::to_string(kMaxControlMessage / 1024) + " KiB."});
}

void serveConnection(const std::shared_ptr<ServerState>& state, UniqueFd connection) {
  CallerIdentity caller = peerOf(connection.get());
  auto idle =
      static_cast<int>(std::chrono::duration_cast<Milliseconds>(state->options.idleLimit).count());
  std::string message;
  while (short events = waitReadable(connection.get(), idle)) {
    bool hungUp = (events & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    Received received = receiveMessage(connection.get(), hungUp, message);
    if (received == Received::Closed) break;
    std::string answer = received == Received::TooLarge ? writeRefusal(tooLargeRefusal())
                                                        : bounded(state->handler(message, caller));
    if (!sendMessage(connection.get(), answer)) break;  // the client has gone
  }
  --state->connections;
}

void acceptLoop(const std::shared_ptr<ServerState>& state) {
  for (;;) {
    pollfd watched[2] = {{state->listener.get(), POLLIN, 0}, {state->stopRead.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) break;  // the server object is gone
    UniqueFd connection(::accept4(state->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors or memory: a moment's pause, not a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (state->connections.load() >= state->options.maxConnections) {
      (void)sendMessage(connection.get(),
                        writeRefusal({ControlFailure::Failed,
                                      "Agent právě obsluhuje příliš mnoho spojení; zkuste to "
                                      "znovu."}));
      continue;
    }
    ++state->connections;
    auto serve = [state, fd = std::make_shared<UniqueFd>(std::move(connection))]() mutable {
      serveConnection(state, std::move(*fd));
    };
    if (!startDetachedThread(std::move(serve))) --state->connections;
  }
}

}  // namespace

std::string defaultControlAddress() {
  if (std::optional<std::string> runtime = usableRuntimeFolder()) {
    return *runtime + "/torvak-agent.sock";
  }
  return fallbackFolder() + "/control.sock";
}

Result<std::unique_ptr<ControlServer>> startControlServer(ControlHandler handler,
                                                          ControlServerOptions options) {
  auto state = std::make_shared<ServerState>();
  state->path = options.address.empty() ? defaultControlAddress() : options.address;
  state->handler = std::move(handler);
  state->options = std::move(options);
  if (state->options.address.empty() && !usableRuntimeFolder()) {
    if (Status folder = prepareFallbackFolder(fallbackFolder()); !folder) return folder.error();
  }
  Result<UniqueFd> listener = listenAt(state->path);
  if (!listener) return listener.error();
  state->listener = std::move(listener).value();
  struct stat bound {};  // the socket file as bound
  if (::lstat(state->path.c_str(), &bound) != 0) return lastSystemError("lstat", state->path);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return lastSystemError("pipe2");
  state->stopRead.reset(ends[0]);
  UniqueFd stopWrite(ends[1]);
  std::string path = state->path;
  if (!startDetachedThread([state] { acceptLoop(state); })) {
    return Error{ErrorKind::Io, "vlákno řídicího kanálu nelze spustit"};
  }
  return std::unique_ptr<ControlServer>(new PosixControlServer(path, bound, std::move(stopWrite)));
}

Result<std::string> askControl(std::string_view request, Clock::duration patience,
                               const std::string& address) {
  TimePoint deadline = deadlineAfter(patience);
  std::string path = address.empty() ? defaultControlAddress() : address;
  if (address.empty() && !usableRuntimeFolder()) {
    if (Status folder = checkFallbackFolder(fallbackFolder()); !folder) {
      // No folder: no agent has served there. Another user's: no agent of ours either.
      return Error{ErrorKind::NotFound, folder.error().text};
    }
  }
  Result<sockaddr_un> target = socketAddress(path);
  if (!target) return target.error();
  UniqueFd socket;
  for (;;) {
    socket.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return lastSystemError("socket");
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target.value()),
                  sizeof target.value()) == 0) {
      break;
    }
    if (errno == ENOENT || errno == ECONNREFUSED) {
      return Error{ErrorKind::NotFound, "connect " + path + ": " + std::strerror(errno)};
    }
    // EAGAIN: the server's backlog is full for the moment.
    if (errno != EAGAIN || millisecondsUntil(deadline) == 0)
      return lastSystemError("connect", path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (;;) {
    ssize_t sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(request.size())) break;
    if (sent >= 0 || (errno != EAGAIN && errno != EINTR)) return lastSystemError("send", path);
    pollfd watched{socket.get(), POLLOUT, 0};
    if (::poll(&watched, 1, millisecondsUntil(deadline)) == 0) {
      return Error{ErrorKind::Timeout, "agent nepřijal požadavek včas"};
    }
  }
  for (;;) {
    int left = millisecondsUntil(deadline);
    if (waitReadable(socket.get(), left) == 0) {
      return Error{ErrorKind::Timeout, "agent neodpověděl včas"};
    }
    std::string answer;
    ssize_t got;
    answer.resize(kMaxControlMessage + 1);
    got = ::recv(socket.get(), answer.data(), answer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) return lastSystemError("recv", path);
    if (got == 0) return Error{ErrorKind::Closed, "agent ukončil spojení bez odpovědi"};
    if (static_cast<std::size_t>(got) > kMaxControlMessage) {
      return Error{ErrorKind::Protocol, "odpověď agenta je příliš dlouhá"};
    }
    answer.resize(static_cast<std::size_t>(got));
    return answer;
  }
}

}  // namespace torvak
