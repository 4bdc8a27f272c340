// TLS 1.2 or later over a stream, as a client: OpenSSL on Linux, SChannel on Windows. The
// certificate chain is always verified against the system's trusted roots (plus any extra roots
// the code gives) and the certificate must name the host.
#pragma once

#include <memory>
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

// Performs the handshake on `transport` for `hostName` (also sent as SNI when it is a name)
// before `deadline`, and returns the encrypted stream, which owns the transport. close() on
// it closes the transport at once. Failures are ErrorKind::Tls with a text that says why
// (e.g. "tls: certificate has expired", "tls: certificate is not valid for host x",
// "tls: certificate signed by unknown authority"), or the transport's own failure.
Result<std::unique_ptr<Stream>> startTls(std::unique_ptr<Stream> transport,
                                         std::string_view hostName, const TlsSettings& settings,
                                         TimePoint deadline);

}  // namespace torvak
