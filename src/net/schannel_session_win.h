// The SSPI side of one SChannel client connection: credentials, the security context and the
// handshake steps over it. Only for *_win.cpp files. Not thread-safe: a live stream serialises
// every call on the context (see HandshakeLocks).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/deadline.h"
#include "common/mutex.h"
#include "common/result.h"
#include "net/schannel_handles_win.h"
#include "net/stream.h"

namespace torvak {

struct SchannelSession {
  UniqueCredentials credentials;
  UniqueSecurityContext context;  // invalid until the first handshake step
  std::wstring targetName;        // the host name, also sent as SNI; empty for an IP literal
  ULONG requestFlags = 0;
};

// Client credentials that offer TLS 1.2 and, where the system has it, TLS 1.3, and that leave
// the server's certificate to verifyServerCertificate.
Result<SchannelSession> newSchannelSession(std::string_view host);

enum class HandshakeProgress { Continue, NeedMore, Done };

struct HandshakeStep {
  HandshakeProgress progress = HandshakeProgress::Continue;
  std::string reply;         // bytes to send to the server, possibly none
  std::size_t consumed = 0;  // how many of the received bytes the step used
};

// One InitializeSecurityContext call on the server's bytes not used yet (none for the first
// call, which makes the ClientHello). NeedMore asks for more bytes; Continue with bytes left
// over asks for another step on them. Failures are Tls, "tls: handshake failed: <status>".
Result<HandshakeStep> stepHandshake(SchannelSession& session, std::string_view received);

// The locks a live stream holds around calls on the context and around writes; none for the
// first handshake.
struct HandshakeLocks {
  Mutex* sspi = nullptr;
  Mutex* write = nullptr;
};

// Steps the handshake to its end over `transport` before `deadline`, the first step on
// `received` as it is. `received` holds the server's bytes not used yet, on entry (none for a
// new connection; for SEC_I_RENEGOTIATE what DecryptMessage left over) and on return (those
// past the handshake).
Status runHandshake(SchannelSession& session, Stream& transport, std::string& received,
                    TimePoint deadline, HandshakeLocks locks = {});

// The close_notify alert to send, after which the context encrypts nothing more.
Result<std::string> shutdownToken(SchannelSession& session);

}  // namespace torvak
