// startTls on Windows: SChannel through SSPI. The handshake runs over our own Stream, so the
// caller's deadline and close() reach it; the certificate is verified by cert_verify_win.cpp.
#include "net/tls.h"

#include "net/cert_verify_win.h"
#include "net/schannel_session_win.h"
#include "net/schannel_status_win.h"
#include "net/schannel_stream_win.h"

namespace torvak {

namespace {

// Asks the finished handshake for the server's own certificate. The query hands over a reference
// that the caller must free, so it goes straight into the owner that is returned.
Result<UniqueCertContext> serverCertificate(SchannelSession& session) {
  PCCERT_CONTEXT cert = nullptr;
  SspiHandle context = session.context.get();
  SECURITY_STATUS status =
      QueryContextAttributesW(&context.value, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (status != SEC_E_OK || cert == nullptr) {
    // Reached also when the query succeeds but gives a null certificate; the text then carries the
    // status of a success.
    return Error{ErrorKind::Tls,
                 "tls: the server sent no certificate: " + securityStatusText(status)};
  }
  return UniqueCertContext(cert);
}

// Serves the report only: a failed query gives "?" and leaves the outcome of the verification
// alone.
std::string negotiatedProtocol(SchannelSession& session) {
  SecPkgContext_ConnectionInfo info{};
  SspiHandle context = session.context.get();
  if (QueryContextAttributesW(&context.value, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
    return "?";
  }
  return protocolText(info.dwProtocol);
}

// SChannel completes the handshake whatever the certificate (we validate by hand), so a
// certificate that fails is still there to be described.
Status verifyPeer(SchannelSession& session, std::string_view host, const ExtraRoots& roots,
                  TimePoint deadline, TlsPeerReport* report) {
  Result<UniqueCertContext> cert = serverCertificate(session);
  // Without a certificate the report stays untouched, so a fresh one still says NotReached.
  if (!cert) return cert.error();
  // The outcome is held rather than returned at once, so that a rejected certificate is described
  // in the report too.
  Status verified = verifyServerCertificate(cert.value().get(), host, roots, deadline);
  if (report) {
    report->protocol = negotiatedProtocol(session);
    report->certificate = describeCertificate(cert.value().get());
    using Verification = TlsPeerReport::Verification;
    report->verification = verified ? Verification::Passed : Verification::Failed;
    if (!verified) report->verificationFailure = verified.error().text;
  }
  return verified;
}

}  // namespace

Result<std::unique_ptr<Stream>> startTls(std::unique_ptr<Stream> transport,
                                         std::string_view hostName, const TlsSettings& settings,
                                         TimePoint deadline, TlsPeerReport* report) {
  // Parsed before anything is sent, so a bad extra root fails without a handshake.
  Result<ExtraRoots> roots = ExtraRoots::fromPem(settings.extraRootsPem);
  if (!roots) return roots.error();
  Result<SchannelSession> session = newSchannelSession(hostName);
  if (!session) return session.error();
  // Bytes taken from the transport cannot be read again, so what runHandshake leaves here moves on
  // to the stream.
  std::string received;
  // The handshake only borrows the transport; on failure it is destroyed with the parameter.
  if (Status done = runHandshake(session.value(), *transport, received, deadline); !done) {
    return done.error();
  }
  // Must come before the stream is made: the caller gets no stream to a server whose certificate
  // failed.
  if (Status trusted = verifyPeer(session.value(), hostName, roots.value(), deadline, report);
      !trusted) {
    return trusted.error();
  }
  return SchannelStream::open(std::move(transport), std::move(session.value()),
                              std::move(received));
}

}  // namespace torvak
