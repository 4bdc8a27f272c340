// A WebSocket client connection (RFC 6455): open a ws or wss URL, read data messages, write
// text, ping and close frames.
//
// Thread-safety: one reader thread at a time (readMessage, setReadDeadline); writes from any
// thread, serialised inside, so that the caller's frames and the reader's own pong and close
// replies never interleave within a frame; close() from any thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/mutex.h"
#include "common/result.h"
#include "net/http_message.h"
#include "net/stream.h"
#include "net/tls.h"
#include "net/url.h"
#include "net/websocket_frame.h"

namespace torvak {

class WebSocket {
 public:
  // Over a stream whose opening handshake is complete; `received` holds bytes that arrived
  // after the server's answer and belong to the frames.
  explicit WebSocket(std::unique_ptr<Stream> stream, std::string received = {});
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // For every later read until changed; kNoDeadline for none (the start).
  void setReadDeadline(TimePoint deadline) { readDeadline_ = deadline; }

  // The next data message, text or binary alike, up to kMaxWebSocketMessageSize, fragments
  // joined. Meanwhile every ping is answered with a pong carrying its payload, and a close
  // frame with a close frame carrying its status (an empty one when it had none), each within
  // 1 s, or not at all.
  // Failures:
  //   Closed    the peer's close frame: code = its status, 1005 when it carried none; a stream
  //             that ended without one: code = 1006
  //   Protocol  code = the close status attempted in answer: 1009 (kCloseMessageTooBig) as
  //             soon as a frame header takes a message past the limit, before its payload is
  //             read; 1002 when the peer broke the framing rules otherwise
  //   Timeout   the read deadline passed; a later read may go on with a later deadline
  //   others    the stream's own failure (Closed with code 0 after close())
  // Every failure but Timeout is final: later reads return it again.
  Result<std::string> readMessage();

  // For every later write until changed; kNoDeadline for none (the start).
  void setWriteDeadline(TimePoint deadline) { writeDeadline_ = deadline; }

  // Each writes one masked frame. After a failed write every later write fails at once with
  // the same error; after a close frame, data and ping writes fail with Closed. A control
  // payload over 125 bytes is refused (ErrorKind::Other) without touching the connection.
  Status writeText(std::string_view text);
  Status writePing(std::string_view payload = {});
  Status writeClose(uint16_t code, std::string_view reason = {});

  // Closes the network connection without a close frame, unblocking a read or write in
  // progress. Harmless twice.
  void close() { stream_->close(); }

  // The bytes the reader holds for its reads: small between messages, larger only while a
  // large message comes in. From the reader's thread.
  std::size_t readBufferSize() const { return buffer_.size(); }

  // When bytes last came from the peer (when the connection was made, before any): a peer
  // that sends nothing after a ping frame, not even the pong, is gone. From any thread.
  TimePoint lastReceived() const { return lastReceived_.load(); }

 private:
  // A lock whose wait can end at a deadline. (std::timed_mutex would do, but ThreadSanitizer
  // does not see its timed locking and reports races on what it guards.)
  class CAPABILITY("mutex") WriteLock {
   public:
    // Releases, at the end of its scope, the lock that acquire() has taken.
    class SCOPED_CAPABILITY Scope {
     public:
      Scope(WriteLock& lock, std::adopt_lock_t) REQUIRES(lock) : lock_(lock) {}
      ~Scope() RELEASE() { lock_.release(); }
      Scope(const Scope&) = delete;
      Scope& operator=(const Scope&) = delete;

     private:
      WriteLock& lock_;
    };

    bool acquire(TimePoint deadline) TRY_ACQUIRE(true);
    void release() RELEASE();

   private:
    Mutex mutex_;
    std::condition_variable_any released_;
    bool held_ GUARDED_BY(mutex_) = false;
  };

  Status writeFrame(Opcode opcode, std::string_view payload, TimePoint deadline);
  Status writeFrameLocked(Opcode opcode, std::string_view payload, TimePoint deadline)
      REQUIRES(writeLock_);
  void reply(Opcode opcode, std::string_view payload);
  Result<WebSocketEvent> nextEvent();
  Status readMore();
  // Between reads only: pending_ may point into the buffer.
  void resizeReadBuffer(std::size_t size);
  void shrinkReadBuffer();
  Result<std::string> fail(Error error);
  Error peerClosed(const WebSocketEvent& close);

  std::unique_ptr<Stream> stream_;
  std::atomic<TimePoint> readDeadline_{kNoDeadline};
  std::atomic<TimePoint> writeDeadline_{kNoDeadline};
  std::atomic<TimePoint> lastReceived_{Clock::now()};

  // The reader's own state, touched by the one reader only.
  WebSocketDecoder decoder_;
  std::string received_;  // bytes that came with the handshake's answer
  std::vector<char> buffer_;
  std::size_t grownTo_ = 0;   // the size for the next read, when a read filled the buffer
  std::string_view pending_;  // read but not decoded yet, in received_ or buffer_
  std::optional<Error> readError_;

  WriteLock writeLock_;  // held for the whole of every frame written
  std::optional<Error> writeError_ GUARDED_BY(writeLock_);
  bool closeSent_ GUARDED_BY(writeLock_) = false;
};

struct WebSocketOptions {
  std::vector<HttpHeader> headers;  // extra request headers, e.g. User-Agent
  TlsSettings tls;                  // for wss
};

// Resolves, connects, starts TLS for wss and performs the opening handshake, all before
// `deadline`. Fails with Parse "malformed ws or wss URL" for another scheme or user
// information, Protocol "websocket: bad handshake" when the answer does not switch protocols
// properly, and otherwise with the failure of the URL parser or the layer below as it stands.
Result<std::unique_ptr<WebSocket>> openWebSocket(std::string_view url,
                                                 const WebSocketOptions& options,
                                                 TimePoint deadline);

// The opening handshake alone over a connected `stream` for `url` (whose host and target the
// request names), before `deadline`. Fails as openWebSocket does.
Result<std::unique_ptr<WebSocket>> upgradeToWebSocket(std::unique_ptr<Stream> stream,
                                                      const Url& url,
                                                      std::span<const HttpHeader> headers,
                                                      TimePoint deadline);

}  // namespace torvak
