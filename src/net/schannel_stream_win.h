// The encrypted stream once the SChannel handshake is done: TLS records over the transport
// with EncryptMessage and DecryptMessage. Only for *_win.cpp files.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "net/schannel_session_win.h"
#include "net/stream.h"

namespace torvak {

// Thread-safety as Stream says. The reader's and the writer's buffers are apart. Windows lets
// one thread encrypt while another decrypts, but every call on the security context takes
// sspiMutex_ all the same: Wine's SChannel makes no such promise, and a TLS 1.3 post-handshake
// step (InitializeSecurityContext on the reader's thread) must not run beside EncryptMessage.
// Whole records go out under writeMutex_, in the order they were made.
class SchannelStream final : public Stream {
 public:
  // `received` holds the server's bytes that followed the handshake.
  static Result<std::unique_ptr<Stream>> open(std::unique_ptr<Stream> transport,
                                              SchannelSession session, std::string received);
  ~SchannelStream() override;

  Result<std::size_t> read(std::span<char> buffer, TimePoint deadline) override;
  Status write(std::string_view bytes, TimePoint deadline) override;
  void close() override;

 private:
  SchannelStream(std::unique_ptr<Stream> transport, SchannelSession session, std::string received,
                 const SecPkgContext_StreamSizes& sizes, bool tls13);

  Result<bool> decryptNext(TimePoint deadline);
  void takeRecord(std::span<const SecBuffer> buffers);
  Status receive(TimePoint deadline);
  Status renegotiate(TimePoint deadline);
  Status encryptRecord(std::string_view plain, std::string& out);
  void sayGoodbye();

  const std::unique_ptr<Stream> transport_;
  const SecPkgContext_StreamSizes sizes_;
  const bool tls13_;  // SEC_I_RENEGOTIATE then means post-handshake messages, not renegotiation
  Mutex sspiMutex_;
  SchannelSession session_ GUARDED_BY(sspiMutex_);  // every call on its context
  std::atomic<bool> closed_{false};

  // The reader's state.
  std::string ciphertext_;  // received, not yet decrypted
  std::string plaintext_;   // decrypted, not yet returned, from plainStart_
  std::size_t plainStart_ = 0;
  bool peerClosed_ = false;           // close_notify came
  std::optional<Error> readFailure_;  // a broken record: every later read fails the same

  // The writer's state.
  Mutex writeMutex_ ACQUIRED_BEFORE(sspiMutex_);
  std::optional<Error> writeFailure_ GUARDED_BY(writeMutex_);  // part of a record may have gone out
};

}  // namespace torvak
