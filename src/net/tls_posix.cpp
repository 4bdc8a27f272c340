#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "net/tls_openssl_posix.h"
#include "net/tls_record_boundary.h"

namespace torvak {

namespace {

constexpr std::size_t kReceiveChunk = 32 * 1024;
// Plaintext per SSL_write, so that the encrypted copy of a large write stays small.
constexpr std::size_t kWriteChunk = 64 * 1024;

Error closedError(const char* op) {
  return Error{ErrorKind::Closed, std::string("tls: ") + op + ": use of closed connection"};
}

// What one SSL_read gave.
struct ReadStep {
  enum { Data, NeedInput, PeerClosed, Failed } next = Data;
  std::size_t bytes = 0;
  bool outputPending = false;  // OpenSSL wrote records in answer (a TLS 1.3 key update)
  std::optional<Error> error;
};

// TLS over our own Stream. OpenSSL works on memory BIOs and never touches the transport, so
// deadlines and close() keep working as the transport's own. An SSL object must not run two
// calls at once: sslMutex_ serialises them and is never held while the transport waits.
// sendMutex_ is held from taking OpenSSL's output until it is sent, so that records reach
// the wire in the order they were made. One reader and one writer may work at once.
class OpenSslStream final : public Stream {
 public:
  OpenSslStream(std::unique_ptr<Stream> transport, UniqueSsl ssl, BIO* incoming, BIO* outgoing)
      : transport_(std::move(transport)),
        ssl_(std::move(ssl)),
        incoming_(incoming),
        outgoing_(outgoing) {}

  Status handshake(std::string_view hostName, TimePoint deadline, TlsPeerReport* report);

  Result<std::size_t> read(std::span<char> buffer, TimePoint deadline) override;
  Status write(std::string_view bytes, TimePoint deadline) override;

  void close() override {
    closed_ = true;
    transport_->close();
  }

 private:
  ReadStep decrypt(std::span<char> buffer) EXCLUDES(sslMutex_);
  Result<bool> receive(TimePoint deadline) EXCLUDES(sslMutex_);
  Result<std::size_t> endOfTransport();
  Status encrypt(std::string_view plain) EXCLUDES(sslMutex_);
  std::string takeOutput() EXCLUDES(sslMutex_);
  Status sendOutputLocked(TimePoint deadline) REQUIRES(sendMutex_);
  void trySendOutput(TimePoint deadline) EXCLUDES(sendMutex_);

  const std::unique_ptr<Stream> transport_;
  std::atomic<bool> closed_{false};

  Mutex sslMutex_;
  UniqueSsl ssl_ GUARDED_BY(sslMutex_);
  BIO* incoming_ GUARDED_BY(sslMutex_);  // owned by ssl_
  BIO* outgoing_ GUARDED_BY(sslMutex_);  // owned by ssl_

  Mutex sendMutex_ ACQUIRED_BEFORE(sslMutex_);
  std::optional<Error> writeFailure_ GUARDED_BY(sendMutex_);  // records may be half sent

  // The reader's own.
  TlsRecordBoundary boundary_;
  bool peerEnded_ = false;
  std::optional<Error> readFailure_;
};

// The report of a handshake that has ended with `failure` (none: success).
void reportHandshake(SSL* ssl, const std::optional<Error>& failure, TlsPeerReport& report) {
  describePeer(ssl, report);
  if (!failure) {
    report.verification = TlsPeerReport::Verification::Passed;
  } else if (SSL_get_verify_result(ssl) != X509_V_OK) {
    report.verification = TlsPeerReport::Verification::Failed;
    report.verificationFailure = failure->text;
  }
}

Status OpenSslStream::handshake(std::string_view hostName, TimePoint deadline,
                                TlsPeerReport* report) {
  for (;;) {
    int result;
    std::optional<Error> failure;
    {
      MutexLock lock(sslMutex_);
      ERR_clear_error();
      result = SSL_connect(ssl_.get());
      int sslError = SSL_get_error(ssl_.get(), result);
      if (result != 1 && sslError != SSL_ERROR_WANT_READ) {
        failure = handshakeError(ssl_.get(), sslError, hostName);
      }
      if (report && (result == 1 || failure)) reportHandshake(ssl_.get(), failure, *report);
    }
    Status sent;  // our next flight, or the alert that tells the server why we stop
    {
      MutexLock sending(sendMutex_);
      sent = sendOutputLocked(deadline);
    }
    if (failure) return *failure;
    if (!sent || result == 1) return sent;
    Result<bool> received = receive(deadline);
    if (!received) return received.error();
    if (!received.value()) {
      return Error{ErrorKind::Tls, "tls: handshake failed: the server ended the connection"};
    }
  }
}

Result<std::size_t> OpenSslStream::read(std::span<char> buffer, TimePoint deadline) {
  for (;;) {
    if (closed_) return closedError("read");
    if (readFailure_) return *readFailure_;
    if (peerEnded_) return std::size_t{0};
    ReadStep step = decrypt(buffer);
    if (step.outputPending) trySendOutput(deadline);
    switch (step.next) {
      case ReadStep::Data:
        return step.bytes;
      case ReadStep::PeerClosed:  // close_notify
        peerEnded_ = true;
        break;
      case ReadStep::Failed:
        readFailure_ = step.error;
        break;
      case ReadStep::NeedInput: {
        Result<bool> received = receive(deadline);
        if (!received) return received.error();
        if (!received.value()) return endOfTransport();
      }
    }
  }
}

ReadStep OpenSslStream::decrypt(std::span<char> buffer) {
  MutexLock lock(sslMutex_);
  ERR_clear_error();
  ReadStep step;
  // TLS 1.3 session tickets and key updates are taken here too; they give no data.
  int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &step.bytes);
  step.outputPending = BIO_ctrl_pending(outgoing_) > 0;
  if (result == 1) return step;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      step.next = ReadStep::NeedInput;
      break;
    case SSL_ERROR_ZERO_RETURN:
      step.next = ReadStep::PeerClosed;
      break;
    default:
      step.next = ReadStep::Failed;
      step.error = Error{ErrorKind::Tls, "tls: " + takeOpenSslError()};
  }
  return step;
}

// Feeds OpenSSL what the transport has; false at the end of the transport.
Result<bool> OpenSslStream::receive(TimePoint deadline) {
  char chunk[kReceiveChunk];
  Result<std::size_t> got = transport_->read(chunk, deadline);
  if (!got) return closed_ ? closedError("read") : got.error();
  if (got.value() == 0) return false;
  boundary_.consume(std::string_view(chunk, got.value()));
  MutexLock lock(sslMutex_);
  BIO_write(incoming_, chunk, static_cast<int>(got.value()));
  return true;
}

// The transport ended without close_notify. Between records that is an end, as many servers
// close that way and the protocols above know their own lengths; inside a record, the data
// was cut short.
Result<std::size_t> OpenSslStream::endOfTransport() {
  if (closed_) return closedError("read");
  if (!boundary_.atBoundary()) {
    readFailure_ = Error{ErrorKind::Tls, "tls: the connection ended inside a record"};
    return *readFailure_;
  }
  peerEnded_ = true;
  return std::size_t{0};
}

Status OpenSslStream::write(std::string_view bytes, TimePoint deadline) {
  MutexLock sending(sendMutex_);
  while (!bytes.empty()) {
    if (closed_) return closedError("write");
    if (writeFailure_) return *writeFailure_;
    std::string_view chunk = bytes.substr(0, kWriteChunk);
    if (Status encrypted = encrypt(chunk); !encrypted) {
      writeFailure_ = encrypted.error();
      return encrypted;
    }
    if (Status sent = sendOutputLocked(deadline); !sent) return sent;
    bytes.remove_prefix(chunk.size());
  }
  return {};
}

Status OpenSslStream::encrypt(std::string_view plain) {
  MutexLock lock(sslMutex_);
  ERR_clear_error();
  std::size_t written = 0;
  // Without partial writes a memory BIO takes every record: this writes all or fails.
  if (SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &written) != 1) {
    return Error{ErrorKind::Tls, "tls: " + takeOpenSslError()};
  }
  return {};
}

std::string OpenSslStream::takeOutput() {
  MutexLock lock(sslMutex_);
  std::string output(BIO_ctrl_pending(outgoing_), '\0');
  if (!output.empty()) BIO_read(outgoing_, output.data(), static_cast<int>(output.size()));
  return output;
}

// Sends everything OpenSSL has written, including what the reader made meanwhile.
Status OpenSslStream::sendOutputLocked(TimePoint deadline) {
  if (writeFailure_) return *writeFailure_;
  for (std::string output = takeOutput(); !output.empty(); output = takeOutput()) {
    if (Status sent = transport_->write(output, deadline); !sent) {
      writeFailure_ = closed_ ? closedError("write") : sent.error();
      return *writeFailure_;
    }
  }
  return {};
}

// The reader's answers are rare and never urgent: a writer that is sending takes them along.
void OpenSslStream::trySendOutput(TimePoint deadline) {
  if (!sendMutex_.try_lock()) return;
  MutexLock sending(sendMutex_, std::adopt_lock);
  (void)sendOutputLocked(deadline);
}

}  // namespace

Result<std::unique_ptr<Stream>> startTls(std::unique_ptr<Stream> transport,
                                         std::string_view hostName, const TlsSettings& settings,
                                         TimePoint deadline, TlsPeerReport* report) {
  Result<SSL_CTX*> context = sharedClientContext(settings);
  if (!context) return context.error();
  BIO* incoming = nullptr;
  BIO* outgoing = nullptr;
  Result<UniqueSsl> ssl = newClientConnection(context.value(), hostName, &incoming, &outgoing);
  if (!ssl) return ssl.error();
  auto stream = std::make_unique<OpenSslStream>(std::move(transport), std::move(ssl).value(),
                                                incoming, outgoing);
  if (Status done = stream->handshake(hostName, deadline, report); !done) return done.error();
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace torvak
