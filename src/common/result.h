// Errors as values: an operation that can fail returns a Result<T> (a value or an Error) or a
// Status (nothing or an Error). Nothing throws across a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace torvak {

enum class ErrorKind {
  NotFound,     // a file or folder that does not exist
  Io,           // any other failure of the operating system
  Parse,        // input that cannot be decoded
  Resolve,      // a host name that cannot be resolved
  Refused,      // the peer refused the connection
  Unreachable,  // no route to the host or network
  Timeout,      // a deadline passed
  Tls,          // TLS handshake, certificate or record failure
  Protocol,     // the peer broke the protocol (HTTP, WebSocket)
  Closed,       // the connection was closed (by the peer, or by us from another thread)
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;  // descriptive, shown to users as it stands
  int code = 0;      // a detail that depends on the kind, e.g. the WebSocket close status
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : failed_(true), error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  bool failed_ = false;
  Error error_;
};

}  // namespace torvak
