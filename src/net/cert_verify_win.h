// Verification of the server's certificate for the SChannel client, which SChannel leaves to us
// (SCH_CRED_MANUAL_CRED_VALIDATION; Wine ignores automatic validation anyway). Only for
// *_win.cpp files and Windows tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/result.h"
#include "net/schannel_handles_win.h"
#include "net/tls.h"

namespace torvak {

// Roots trusted beside the system's, given by code (TlsSettings::extraRootsPem). The chain
// engine cannot take them as trusted roots under Wine (hExclusiveRoot is refused), so they are
// offered as an additional store, and a chain that ends in one of them byte for byte is
// accepted as if its root were trusted.
class ExtraRoots {
 public:
  // Each text holds one or more PEM certificates. Fails with Tls on anything else.
  static Result<ExtraRoots> fromPem(const std::vector<std::string>& pems);

  HCERTSTORE store() const { return store_.get(); }  // null when there are none
  bool contains(PCCERT_CONTEXT cert) const;

 private:
  UniqueCertStore store_;
  std::vector<std::string> der_;
};

// The 4 or 16 bytes of an IPv4 or IPv6 literal (without brackets); empty for a host name.
std::string ipLiteralBytes(std::string_view host);

// Builds the chain of `serverCert` with the certificates in its own store (those the server
// sent) and checks it for a server named `host` at the present time; any fetching of missing
// issuers ends at `deadline`. Failures are Tls:
//   "tls: certificate has expired"
//   "tls: certificate is not valid for host <host>"
//   "tls: certificate signed by unknown authority"
//   "tls: certificate verification failed: <code and name>" for anything else.
Status verifyServerCertificate(PCCERT_CONTEXT serverCert, std::string_view host,
                               const ExtraRoots& extraRoots, TimePoint deadline);

// The certificate as a person reads it: subject, issuer and end of validity.
TlsCertificateInfo describeCertificate(PCCERT_CONTEXT cert);

// The dwProtocol of SecPkgContext_ConnectionInfo as "TLS 1.2" or "TLS 1.3".
std::string protocolText(DWORD protocol);

}  // namespace torvak
