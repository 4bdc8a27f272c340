// TLS 1.2 or later over a stream, as a client: OpenSSL on Linux, SChannel on Windows. The
// certificate chain is always verified against the system's trusted roots (plus any extra roots
// the code gives) and the certificate must name the host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/result.h"
#include "net/stream.h"

namespace torvak {

struct TlsSettings {
  // Extra trusted roots, PEM. Set by code only (tests trust their own CA this way); never
  // read from the settings file or the environment.
  std::vector<std::string> extraRootsPem;
};

// The server's own certificate, as a person reads it.
struct TlsCertificateInfo {
  std::string subject;   // "CN=app.example.cz, O=Example": most specific part first
  std::string issuer;    // the same form
  std::string notAfter;  // end of validity, UTC: "2031-05-01 12:00:00 UTC"
};

// What a handshake showed of the server, for a self-test of the connection.
struct TlsPeerReport {
  std::string protocol;  // "TLS 1.2", "TLS 1.3"; empty when the server's hello never came
  // Present once the server has sent it, also when it then failed verification.
  std::optional<TlsCertificateInfo> certificate;
  enum class Verification { NotReached, Passed, Failed } verification = Verification::NotReached;
  std::string verificationFailure;  // when Failed: the text startTls fails with
};

// Performs the handshake on `transport` for `hostName` (also sent as SNI when it is a name)
// before `deadline`, and returns the encrypted stream, which owns the transport. close() on
// it closes the transport at once. Failures are ErrorKind::Tls with a text that says why
// (e.g. "tls: certificate has expired", "tls: certificate is not valid for host x",
// "tls: certificate signed by unknown authority"), or the transport's own failure.
// With a `report`, it is filled with what the handshake got to see, whether it succeeds or not.
Result<std::unique_ptr<Stream>> startTls(std::unique_ptr<Stream> transport,
                                         std::string_view hostName, const TlsSettings& settings,
                                         TimePoint deadline, TlsPeerReport* report = nullptr);

}  // namespace torvak
