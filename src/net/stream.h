// A byte stream: the layer under TLS, HTTP and WebSocket. TCP is one, TLS over a stream is
// another, and tests use in-memory pairs.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/deadline.h"
#include "common/result.h"

namespace torvak {

// Thread-safety: one reader and one writer may work at the same time on different threads;
// close() may be called from any thread at any time.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte and at most buffer.size(); 0 means the peer ended the stream in
  // order. Fails with Timeout when the deadline passes first, Closed after close().
  virtual Result<std::size_t> read(std::span<char> buffer, TimePoint deadline) = 0;

  // Writes every byte or fails (Timeout when the deadline passes first, Closed after close()).
  virtual Status write(std::string_view bytes, TimePoint deadline) = 0;

  // Ends the stream at once without any farewell (no TLS close_notify): a blocked read or
  // write returns Closed right away. Harmless twice.
  virtual void close() = 0;
};

}  // namespace torvak
