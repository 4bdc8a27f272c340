#include "net/schannel_stream_win.h"

#include <algorithm>
#include <cstring>

#include "net/schannel_status_win.h"

namespace torvak {

namespace {

// Records are gathered into writes of about this size.
constexpr std::size_t kWriteBatch = 64 * 1024;
// A little more than one largest record (16 KiB of data and its overhead).
constexpr std::size_t kReadChunk = 17 * 1024;
// The content type of a TLS alert record (RFC 5246 section 6.2.1).
constexpr unsigned char kAlertRecord = 21;

Error closedError(const char* op) {
  return Error{ErrorKind::Closed, std::string("tls: ") + op + ": use of closed connection"};
}

Error recordError(const char* call, SECURITY_STATUS status) {
  return Error{ErrorKind::Tls,
               std::string("tls: ") + call + " failed: " + securityStatusText(status)};
}

SecBuffer secBuffer(unsigned long type, void* data = nullptr, std::size_t size = 0) {
  return SecBuffer{static_cast<unsigned long>(size), type, data};
}

}  // namespace

Result<std::unique_ptr<Stream>> SchannelStream::open(std::unique_ptr<Stream> transport,
                                                     SchannelSession session,
                                                     std::string received) {
  SspiHandle context = session.context.get();
  SecPkgContext_StreamSizes sizes{};
  SECURITY_STATUS status =
      QueryContextAttributesW(&context.value, SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (status != SEC_E_OK) return recordError("QueryContextAttributes", status);
  SecPkgContext_ConnectionInfo info{};
  bool tls13 =
      QueryContextAttributesW(&context.value, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK &&
      (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
  return std::unique_ptr<Stream>(new SchannelStream(std::move(transport), std::move(session),
                                                    std::move(received), sizes, tls13));
}

SchannelStream::SchannelStream(std::unique_ptr<Stream> transport, SchannelSession session,
                               std::string received, const SecPkgContext_StreamSizes& sizes,
                               bool tls13)
    : transport_(std::move(transport)),
      sizes_(sizes),
      tls13_(tls13),
      session_(std::move(session)),
      ciphertext_(std::move(received)) {}

SchannelStream::~SchannelStream() {
  sayGoodbye();
}

Result<std::size_t> SchannelStream::read(std::span<char> buffer, TimePoint deadline) {
  while (plainStart_ == plaintext_.size()) {
    if (closed_) return closedError("read");
    if (readFailure_) return *readFailure_;
    if (peerClosed_) return std::size_t{0};
    Result<bool> progress = decryptNext(deadline);
    if (!progress) return progress.error();
    if (progress.value()) continue;
    if (Status got = receive(deadline); !got) return got.error();
  }
  if (closed_) return closedError("read");
  std::size_t count = std::min(buffer.size(), plaintext_.size() - plainStart_);
  std::memcpy(buffer.data(), plaintext_.data() + plainStart_, count);
  plainStart_ += count;
  return count;
}

// One DecryptMessage on the bytes received so far: false when they hold no whole record.
Result<bool> SchannelStream::decryptNext(TimePoint deadline) {
  if (ciphertext_.empty()) return false;
  SecBuffer buffers[4] = {secBuffer(SECBUFFER_DATA, ciphertext_.data(), ciphertext_.size()),
                          secBuffer(SECBUFFER_EMPTY), secBuffer(SECBUFFER_EMPTY),
                          secBuffer(SECBUFFER_EMPTY)};
  SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
  bool alert = static_cast<unsigned char>(ciphertext_[0]) == kAlertRecord;
  SECURITY_STATUS status;
  {
    MutexLock lock(sspiMutex_);
    SspiHandle context = session_.context.get();
    status = DecryptMessage(&context.value, &message, 0, nullptr);
  }
  if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
    readFailure_ = recordError("DecryptMessage", status);
    return *readFailure_;
  }
  takeRecord(buffers);
  // The server's close_notify. Wine answers it with SEC_E_OK and no data: a TLS 1.2 alert
  // record that yields nothing is taken for one (fatal alerts fail the call, and no server
  // sends other warnings).
  if (status == SEC_I_CONTEXT_EXPIRED || (alert && plaintext_.empty())) peerClosed_ = true;
  if (status == SEC_I_RENEGOTIATE) {
    if (Status done = renegotiate(deadline); !done) return done.error();
  }
  return true;
}

// Moves the plaintext of a decrypted record, which lies inside ciphertext_ (DecryptMessage
// works in place), to plaintext_, and keeps only the bytes after the record.
void SchannelStream::takeRecord(std::span<const SecBuffer> buffers) {
  plaintext_.clear();
  plainStart_ = 0;
  std::size_t extra = 0;
  for (const SecBuffer& buffer : buffers) {
    if (buffer.BufferType == SECBUFFER_DATA) {
      plaintext_.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
    } else if (buffer.BufferType == SECBUFFER_EXTRA) {
      extra = std::min<std::size_t>(buffer.cbBuffer, ciphertext_.size());
    }
  }
  ciphertext_.erase(0, ciphertext_.size() - extra);
}

// Appends what the transport has to ciphertext_.
Status SchannelStream::receive(TimePoint deadline) {
  char chunk[kReadChunk];
  Result<std::size_t> got = transport_->read(chunk, deadline);
  if (!got) return closed_ ? closedError("read") : got.error();
  if (got.value() == 0) {
    // The end of the TCP stream without close_notify: an end at a record boundary, as most
    // servers close that way; inside a record, the data was cut short.
    if (ciphertext_.empty()) {
      peerClosed_ = true;
      return {};
    }
    readFailure_ = Error{ErrorKind::Tls, "tls: the connection ended inside a record"};
    return *readFailure_;
  }
  ciphertext_.append(chunk, got.value());
  return {};
}

// TLS 1.3 post-handshake messages (session tickets, key updates) come as SEC_I_RENEGOTIATE:
// the handshake goes on with the bytes SChannel left over, and may need to send an answer.
// Under TLS 1.2 it is a real renegotiation, which could change the server's certificate after
// we checked it: refused, as Go's client does by default.
// The analysis cannot see runHandshake take sspiMutex_ (handed to it) around each use of session_.
Status SchannelStream::renegotiate(TimePoint deadline) NO_THREAD_SAFETY_ANALYSIS {
  if (!tls13_) {
    readFailure_ = Error{ErrorKind::Tls, "tls: the server asked to renegotiate, which we refuse"};
    return *readFailure_;
  }
  Status done =
      runHandshake(session_, *transport_, ciphertext_, deadline, {&sspiMutex_, &writeMutex_});
  if (!done && done.error().kind == ErrorKind::Tls) readFailure_ = done.error();
  return done;
}

Status SchannelStream::write(std::string_view bytes, TimePoint deadline) {
  MutexLock lock(writeMutex_);
  while (!bytes.empty()) {
    if (closed_) return closedError("write");
    if (writeFailure_) return *writeFailure_;
    std::string batch;
    while (!bytes.empty() && batch.size() < kWriteBatch) {
      std::size_t size = std::min<std::size_t>(bytes.size(), sizes_.cbMaximumMessage);
      if (Status made = encryptRecord(bytes.substr(0, size), batch); !made) return made;
      bytes.remove_prefix(size);
    }
    if (Status sent = transport_->write(batch, deadline); !sent) {
      if (closed_) return closedError("write");
      writeFailure_ = sent.error();
      return sent;
    }
  }
  return closed_ ? Status(closedError("write")) : Status();
}

// Appends one record holding `plain` to `out`.
Status SchannelStream::encryptRecord(std::string_view plain, std::string& out) {
  std::size_t start = out.size();
  out.resize(start + sizes_.cbHeader + plain.size() + sizes_.cbTrailer);
  char* header = out.data() + start;
  char* data = header + sizes_.cbHeader;
  std::memcpy(data, plain.data(), plain.size());
  SecBuffer buffers[4] = {
      secBuffer(SECBUFFER_STREAM_HEADER, header, sizes_.cbHeader),
      secBuffer(SECBUFFER_DATA, data, plain.size()),
      secBuffer(SECBUFFER_STREAM_TRAILER, data + plain.size(), sizes_.cbTrailer),
      secBuffer(SECBUFFER_EMPTY)};
  SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
  SECURITY_STATUS status;
  {
    MutexLock lock(sspiMutex_);
    SspiHandle context = session_.context.get();
    status = EncryptMessage(&context.value, 0, &message, 0);
  }
  if (status != SEC_E_OK) {
    out.resize(start);
    return recordError("EncryptMessage", status);
  }
  // The trailer may come out shorter than its greatest size.
  out.resize(start + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
  return {};
}

void SchannelStream::close() {
  closed_ = true;
  transport_->close();
}

// An orderly end (close_notify) when it cannot hold the caller up: not after close() or a
// failed write, and one attempt only, with a deadline that has already passed.
// Only from the destructor, when no other thread is left to take the locks.
void SchannelStream::sayGoodbye() NO_THREAD_SAFETY_ANALYSIS {
  if (closed_ || writeFailure_) return;
  Result<std::string> token = shutdownToken(session_);
  if (token && !token.value().empty()) (void)transport_->write(token.value(), Clock::now());
}

}  // namespace torvak
