#include "net/tls.h"

namespace torvak {

Result<std::unique_ptr<Stream>> startTls(std::unique_ptr<Stream> transport, std::string_view,
                                         const TlsSettings&, TimePoint) {
  if (transport) transport->close();
  return Error{ErrorKind::Tls, "tls: handshake failed: not available yet"};
}

}  // namespace torvak
