/*
 * Turns a host and port into socket addresses without letting a slow system lookup outlast the
 * caller's deadline. resolveHost first tries the host as an IP literal on the calling thread, then
 * hands a name to a detached thread and waits on a condition variable. Both sides reach the same
 * PendingLookup through a shared_ptr, so a caller that times out just leaves, and the late result
 * is stored there unread.
 */
#include "net/resolve.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/detached_thread.h"
#include "common/mutex.h"

namespace torvak {

namespace {

using Addresses = Result<std::vector<SocketAddress>>;

// Shared by the caller and the lookup thread; whichever ends last frees it.
struct PendingLookup {
  Mutex mutex;
  std::condition_variable_any finished;
  std::optional<Addresses> result GUARDED_BY(mutex);
};

Error lookupTimeout(std::string_view host, uint16_t port) {
  return Error{ErrorKind::Timeout, "dial tcp " + joinHostPort(host, port) + ": i/o timeout"};
}

void runLookup(const std::shared_ptr<PendingLookup>& pending, const std::string& host,
               uint16_t port) {
  // Filled before the mutex is taken: wait_until must regain the mutex to return, so a lookup that
  // held it would keep the caller past its deadline.
  std::optional<Addresses> result;
  try {
    result.emplace(lookupHost(host, port, LookupMode::Any));
  } catch (const std::exception&) {
    result.emplace(Error{ErrorKind::Other, "lookup " + host + ": out of memory"});
  }
  MutexLock lock(pending->mutex);
  pending->result = std::move(result);
  pending->finished.notify_all();
}

bool startLookup(const std::shared_ptr<PendingLookup>& pending, std::string_view host,
                 uint16_t port) {
  // The closure owns a copy of the host, as the caller's view may be gone when the thread reads
  // it.
  return startDetachedThread(
      [pending, name = std::string(host), port] { runLookup(pending, name, port); });
}

}  // namespace

std::string joinHostPort(std::string_view host, uint16_t port) {
  bool v6 = host.find(':') != std::string_view::npos;
  std::string text;
  if (v6) text.push_back('[');
  text.append(host);
  if (v6) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

Addresses resolveHost(std::string_view host, uint16_t port, TimePoint deadline) {
  // lookupHost passes c_str() on, so a host with a NUL inside would be looked up only as far as
  // the NUL.
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    return Error{ErrorKind::Resolve, "lookup " + std::string(host) + ": no such host"};
  }
  Addresses literal = lookupHost(std::string(host), port, LookupMode::NumericOnly);
  if (literal.ok()) return literal;
  if (Clock::now() >= deadline) return lookupTimeout(host, port);

  auto pending = std::make_shared<PendingLookup>();
  if (!startLookup(pending, host, port)) {
    return Error{ErrorKind::Other, "lookup " + std::string(host) + ": cannot start a thread"};
  }
  MutexLock lock(pending->mutex);
  // Checked before the first wait as well, so a result stored early is not missed.
  auto done = [&]() REQUIRES(pending->mutex) { return pending->result.has_value(); };
  if (deadline == kNoDeadline) {
    pending->finished.wait(lock, done);
  } else if (!pending->finished.wait_until(lock, deadline, done)) {
    return lookupTimeout(host, port);
  }
  return std::move(*pending->result);
}

}  // namespace torvak
