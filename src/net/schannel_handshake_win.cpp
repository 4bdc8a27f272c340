/*
 * Drives the TLS client handshake as a loop of single SSPI calls. runHandshake owns the network
 * side: it sends each reply, drops the bytes a step used and reads more only when the step cannot
 * go on with what is there. stepHandshake turns one InitializeSecurityContextW result into a
 * HandshakeStep, and initialize keeps the context handle in the session current between calls.
 * shutdownToken reuses initialize to make the closing alert, so it needs a context that a
 * handshake has already created.
 */
#include <algorithm>
#include <string>

#include "net/schannel_session_win.h"
#include "net/schannel_status_win.h"

namespace torvak {

namespace {

Error handshakeFailed(SECURITY_STATUS status) {
  return Error{ErrorKind::Tls, "tls: handshake failed: " + securityStatusText(status)};
}

// A null mutex yields a lock that owns nothing, so callers need no separate path for the unshared
// first handshake.
std::unique_lock<std::mutex> lockIf(std::mutex* mutex) {
  return mutex ? std::unique_lock<std::mutex>(*mutex) : std::unique_lock<std::mutex>();
}

// SChannel hands back the same context handle after the first call, but the contract lets it
// change; the old value is then no longer ours to delete.
void keepContext(SchannelSession& session, SspiHandle context) {
  if (session.context.get() == context) return;
  session.context.release();
  session.context.reset(context);
}

// Runs InitializeSecurityContextW; `token` receives the bytes to send.
SECURITY_STATUS initialize(SchannelSession& session, SecBufferDesc* input, SecBuffer& token,
                           std::size_t& extra) {
  SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc output{SECBUFFER_VERSION, 1, outBuffers};
  SspiHandle credentials = session.credentials.get();
  SspiHandle context = session.context.get();
  // Decided before the call, which writes the new handle into `context`.
  bool first = !session.context.valid();
  wchar_t* target = session.targetName.empty() ? nullptr : session.targetName.data();
  ULONG attributes = 0;
  SECURITY_STATUS status = InitializeSecurityContextW(
      &credentials.value, first ? nullptr : &context.value, target, session.requestFlags, 0, 0,
      input, 0, &context.value, &output, &attributes, nullptr);
  token = outBuffers[0];
  // Other statuses leave the session's handle as it was, so a step that lacked bytes can be
  // repeated on the same context.
  if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) keepContext(session, context);
  extra = 0;
  // Needs an input of two buffers; SSPI retypes the empty second one when bytes at the end were
  // not used.
  if (input && input->pBuffers[1].BufferType == SECBUFFER_EXTRA) {
    extra = input->pBuffers[1].cbBuffer;
  }
  return status;
}

}  // namespace

Result<HandshakeStep> stepHandshake(SchannelSession& session, std::string_view received) {
  // A copy, as SSPI takes the input as writable memory.
  std::string bytes(received);
  SecBuffer inBuffers[2] = {{static_cast<ULONG>(bytes.size()), SECBUFFER_TOKEN, bytes.data()},
                            {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc input{SECBUFFER_VERSION, 2, inBuffers};
  bool first = !session.context.valid();
  SecBuffer token{};
  std::size_t extra = 0;
  SECURITY_STATUS status = initialize(session, first ? nullptr : &input, token, extra);
  UniqueContextBuffer tokenOwner(token.pvBuffer);
  HandshakeStep step;
  // `consumed` stays 0, so the partial message is kept and offered again with more bytes behind
  // it.
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    step.progress = HandshakeProgress::NeedMore;
    return step;
  }
  // The flag test allows one retry per session; a second such status falls through to the failure
  // below.
  if (status == SEC_I_INCOMPLETE_CREDENTIALS &&
      !(session.requestFlags & ISC_REQ_USE_SUPPLIED_CREDS)) {
    // The server asks for a client certificate: go on without one, as we have none.
    session.requestFlags |= ISC_REQ_USE_SUPPLIED_CREDS;
    return step;
  }
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return handshakeFailed(status);
  if (token.pvBuffer != nullptr) {
    step.reply.assign(static_cast<char*>(token.pvBuffer), token.cbBuffer);
  }
  // Unused bytes are counted from the end: 1500 received with 200 extra gives 1300 consumed.
  step.consumed = first ? 0 : received.size() - std::min(extra, received.size());
  step.progress = status == SEC_E_OK ? HandshakeProgress::Done : HandshakeProgress::Continue;
  return step;
}

Status runHandshake(SchannelSession& session, Stream& transport, std::string& received,
                    TimePoint deadline, HandshakeLocks locks) {
  char chunk[16 * 1024];
  for (;;) {
    // The context lock ends with this lambda, so it is not held during network I/O, nor together
    // with the write lock.
    Result<HandshakeStep> step = [&] {
      auto lock = lockIf(locks.sspi);
      return stepHandshake(session, received);
    }();
    if (!step) return step.error();
    if (!step.value().reply.empty()) {
      auto lock = lockIf(locks.write);
      if (Status sent = transport.write(step.value().reply, deadline); !sent) return sent;
    }
    received.erase(0, step.value().consumed);
    if (step.value().progress == HandshakeProgress::Done) return {};
    // After Continue, leftover bytes go straight into another step; reading first could wait for
    // data the server has no reason to send.
    if (step.value().progress == HandshakeProgress::NeedMore || received.empty()) {
      Result<std::size_t> got = transport.read(chunk, deadline);
      if (!got) return got.error();
      if (got.value() == 0) {
        return Error{ErrorKind::Tls, "tls: handshake failed: the server ended the connection"};
      }
      received.append(chunk, got.value());
    }
  }
}

Result<std::string> shutdownToken(SchannelSession& session) {
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, control};
  SspiHandle context = session.context.get();
  SECURITY_STATUS status = ApplyControlToken(&context.value, &controlDesc);
  if (status != SEC_E_OK) return handshakeFailed(status);
  SecBuffer token{};
  std::size_t extra = 0;
  status = initialize(session, nullptr, token, extra);
  UniqueContextBuffer tokenOwner(token.pvBuffer);
  // Once the shutdown token is applied, SEC_I_CONTEXT_EXPIRED can accompany a valid alert and is
  // no failure here.
  if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED) return handshakeFailed(status);
  if (token.pvBuffer == nullptr) return std::string();
  return std::string(static_cast<char*>(token.pvBuffer), token.cbBuffer);
}

}  // namespace torvak
