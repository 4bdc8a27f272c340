// OpenSSL pieces of the Linux TLS client: owners for its objects, the client setup, and its
// failures in our error texts. Private to net/.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_handle.h"
#include "net/tls.h"

namespace torvak {

struct SslContextTraits {
  using Type = SSL_CTX*;
  static Type invalid() { return nullptr; }
  static void close(Type context) { SSL_CTX_free(context); }
};
using UniqueSslContext = UniqueHandle<SslContextTraits>;

struct SslTraits {
  using Type = SSL*;
  static Type invalid() { return nullptr; }
  static void close(Type ssl) { SSL_free(ssl); }
};
using UniqueSsl = UniqueHandle<SslTraits>;

// A client context: TLS 1.2 or later, no renegotiation, peer verification against the
// system's default roots and `settings.extraRootsPem`. Loading the system's roots (a bundle
// of some 150 certificates) takes long, so there is one context per set of extra roots,
// made on first use and kept for the life of the process; OpenSSL lets any number of
// connections on any threads share it. Roots added to the system later count after a restart.
Result<SSL_CTX*> sharedClientContext(const TlsSettings& settings);

// A client connection of `context` that checks the certificate names `hostName` (a DNS name,
// or an IP literal matched against IP addresses) and sends it as SNI when it is a name. Its
// input and output are memory BIOs, which `incoming` and `outgoing` point to (owned by it).
Result<UniqueSsl> newClientConnection(SSL_CTX* context, std::string_view hostName, BIO** incoming,
                                      BIO** outgoing);

// The failure of a handshake step that gave `sslError` (SSL_get_error): a certificate that
// did not verify, in the texts tls.h gives, or "tls: handshake failed: <reason>".
Error handshakeError(SSL* ssl, int sslError, std::string_view hostName);

// What the handshake of `ssl` has shown of the server so far: the protocol and the server's
// certificate, also one that failed verification. The verification outcome is left as it is.
void describePeer(SSL* ssl, TlsPeerReport& report);

// The reason of the oldest error on this thread's OpenSSL error queue, which it then clears.
std::string takeOpenSslError();

}  // namespace torvak
