// SCH_CREDENTIALS and its TLS_PARAMETERS are declared only with SCHANNEL_USE_BLACKLISTS, and
// need UNICODE_STRING, before schannel.h is first seen.
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>

#include <subauth.h>

#include <algorithm>
#include <string>

#include "common/utf.h"
#include "net/cert_verify_win.h"
#include "net/schannel_session_win.h"
#include "net/schannel_status_win.h"

namespace torvak {

namespace {

// The server's certificate is checked by us: Wine ignores SCH_CRED_AUTO_CRED_VALIDATION, and
// our checks give the same answers everywhere. No client certificate is ever offered.
constexpr DWORD kCredentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
// The modern form takes the complement of this mask, as it lists what to disable; the legacy form
// lists what to enable.
constexpr DWORD kProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;

// ISC_REQ_ALLOCATE_MEMORY lets SSPI size the output token itself, which is why each token must end
// up in a UniqueContextBuffer.
constexpr ULONG kRequestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

SECURITY_STATUS acquire(void* authData, UniqueCredentials& out) {
  SspiHandle handle;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, authData, nullptr, nullptr, &handle.value, nullptr);
  // `out` is touched only on success, so after a refused first form it is still empty for the
  // second.
  if (status == SEC_E_OK) out.reset(handle);
  return status;
}

// Windows 10 1809 and later (and Wine) take SCH_CREDENTIALS, the only form that can offer
// TLS 1.3; earlier systems refuse it.
SECURITY_STATUS acquireModern(UniqueCredentials& out) {
  // Must outlive the acquire call, because `credentials` holds only a pointer to it.
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = ~kProtocols;
  SCH_CREDENTIALS credentials{};
  credentials.dwVersion = SCH_CREDENTIALS_VERSION;
  credentials.dwFlags = kCredentialFlags;
  credentials.cTlsParameters = 1;
  credentials.pTlsParameters = &parameters;
  return acquire(&credentials, out);
}

// Offers TLS 1.2 alone, as SCHANNEL_CRED cannot offer 1.3.
SECURITY_STATUS acquireLegacy(UniqueCredentials& out) {
  SCHANNEL_CRED credentials{};
  credentials.dwVersion = SCHANNEL_CRED_VERSION;
  credentials.dwFlags = kCredentialFlags;
  credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  return acquire(&credentials, out);
}

}  // namespace

Result<SchannelSession> newSchannelSession(std::string_view host) {
  SchannelSession session;
  // Any failure of the modern form leads to the legacy one, not just a refusal by an older system.
  // If both fail, the error carries the legacy status and the first is dropped.
  if (acquireModern(session.credentials) != SEC_E_OK) {
    SECURITY_STATUS status = acquireLegacy(session.credentials);
    if (status != SEC_E_OK) {
      return Error{ErrorKind::Tls, "tls: handshake failed: AcquireCredentialsHandle: " +
                                       securityStatusText(status)};
    }
  }
  // SNI carries names only (RFC 6066 section 3).
  if (ipLiteralBytes(host).empty()) session.targetName = toWide(host);
  // Kept per session because stepHandshake may add ISC_REQ_USE_SUPPLIED_CREDS later; the change
  // then holds for all further calls on this session.
  session.requestFlags = kRequestFlags;
  return session;
}

namespace {

Error handshakeFailed(SECURITY_STATUS status) {
  return Error{ErrorKind::Tls, "tls: handshake failed: " + securityStatusText(status)};
}

// The returned lock must be kept in a named variable; a discarded temporary would unlock at once.
std::unique_lock<Mutex> lockIf(Mutex* mutex) {
  return mutex ? std::unique_lock<Mutex>(*mutex) : std::unique_lock<Mutex>();
}

// SChannel hands back the same context handle after the first call, but the contract lets it
// change; the old value is then no longer ours to delete.
void keepContext(SchannelSession& session, SspiHandle context) {
  // On the first successful call the owner still holds the invalid value, so the handles differ
  // and the new one is adopted.
  if (session.context.get() == context) return;
  session.context.release();
  session.context.reset(context);
}

// Runs InitializeSecurityContextW; `token` receives the bytes to send.
SECURITY_STATUS initialize(SchannelSession& session, SecBufferDesc* input, SecBuffer& token,
                           std::size_t& extra) {
  // Starts with no memory of its own: SSPI fills in both the pointer and the size.
  SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc output{SECBUFFER_VERSION, 1, outBuffers};
  // Copies, as the call takes writable pointers; the session's owners change only through
  // keepContext.
  SspiHandle credentials = session.credentials.get();
  SspiHandle context = session.context.get();
  bool first = !session.context.valid();
  // For an IP literal the target is null, so no server name goes out.
  wchar_t* target = session.targetName.empty() ? nullptr : session.targetName.data();
  ULONG attributes = 0;
  SECURITY_STATUS status = InitializeSecurityContextW(
      &credentials.value, first ? nullptr : &context.value, target, session.requestFlags, 0, 0,
      input, 0, &context.value, &output, &attributes, nullptr);
  // Handed over whatever the status is, so the caller can free the buffer on failure too.
  token = outBuffers[0];
  if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) keepContext(session, context);
  extra = 0;
  // Only the count is used. When bytes are missing instead, the second buffer has another type and
  // `extra` stays 0.
  if (input && input->pBuffers[1].BufferType == SECBUFFER_EXTRA) {
    extra = input->pBuffers[1].cbBuffer;
  }
  return status;
}

}  // namespace

Result<HandshakeStep> stepHandshake(SchannelSession& session, std::string_view received) {
  // A copy, as SSPI takes the input as writable memory.
  std::string bytes(received);
  // The second buffer starts empty to give SSPI a place to report leftover input.
  SecBuffer inBuffers[2] = {{static_cast<ULONG>(bytes.size()), SECBUFFER_TOKEN, bytes.data()},
                            {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc input{SECBUFFER_VERSION, 2, inBuffers};
  bool first = !session.context.valid();
  SecBuffer token{};
  std::size_t extra = 0;
  // The first call gets no input at all, even if `received` has bytes; they stay for the next
  // step, as `consumed` is then 0.
  SECURITY_STATUS status = initialize(session, first ? nullptr : &input, token, extra);
  // Owns the token from here on, so each return below frees it; the reply is therefore a copy.
  UniqueContextBuffer tokenOwner(token.pvBuffer);
  HandshakeStep step;
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    step.progress = HandshakeProgress::NeedMore;
    return step;
  }
  if (status == SEC_I_INCOMPLETE_CREDENTIALS &&
      !(session.requestFlags & ISC_REQ_USE_SUPPLIED_CREDS)) {
    // The server asks for a client certificate: go on without one, as we have none.
    session.requestFlags |= ISC_REQ_USE_SUPPLIED_CREDS;
    // Goes back as Continue with nothing consumed, so runHandshake offers the same bytes again,
    // now with the flag set.
    return step;
  }
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return handshakeFailed(status);
  if (token.pvBuffer != nullptr) {
    step.reply.assign(static_cast<char*>(token.pvBuffer), token.cbBuffer);
  }
  // std::min keeps the unsigned subtraction from wrapping if SSPI reports more extra bytes than
  // were given. With 900 received and no extra, all 900 count as used.
  step.consumed = first ? 0 : received.size() - std::min(extra, received.size());
  step.progress = status == SEC_E_OK ? HandshakeProgress::Done : HandshakeProgress::Continue;
  return step;
}

// `deadline` is one point in time shared by all reads and writes, so more round trips do not
// extend it.
Status runHandshake(SchannelSession& session, Stream& transport, std::string& received,
                    TimePoint deadline, HandshakeLocks locks) {
  // Need not hold a whole message: a full TLS record of 5 + 16384 bytes exceeds the 16384 here,
  // and NeedMore gathers the rest in `received`.
  char chunk[16 * 1024];
  for (;;) {
    Result<HandshakeStep> step = [&] {
      auto lock = lockIf(locks.sspi);
      return stepHandshake(session, received);
    }();
    if (!step) return step.error();
    // Sent before looking at Done, since the last step can still produce a message that the server
    // waits for.
    if (!step.value().reply.empty()) {
      auto lock = lockIf(locks.write);
      if (Status sent = transport.write(step.value().reply, deadline); !sent) return sent;
    }
    received.erase(0, step.value().consumed);
    // Bytes past the handshake stay in `received`; they may be the first application data and must
    // be decrypted by the caller.
    if (step.value().progress == HandshakeProgress::Done) return {};
    if (step.value().progress == HandshakeProgress::NeedMore || received.empty()) {
      Result<std::size_t> got = transport.read(chunk, deadline);
      if (!got) return got.error();
      // A read of 0 bytes is the end of the stream; without this check the loop would repeat the
      // same step forever.
      if (got.value() == 0) {
        return Error{ErrorKind::Tls, "tls: handshake failed: the server ended the connection"};
      }
      received.append(chunk, got.value());
    }
  }
}

// Works in two calls: ApplyControlToken only tells the context to shut down, and the initialize
// call after it, without input, produces the alert. The bytes are returned, not sent.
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
  if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED) return handshakeFailed(status);
  // No token is still success: the caller gets an empty string and has nothing to send.
  if (token.pvBuffer == nullptr) return std::string();
  return std::string(static_cast<char*>(token.pvBuffer), token.cbBuffer);
}

}  // namespace torvak
