// The transport of the agent's HTTP requests, apart from the protocol code so that tests can
// run the client over streams of their own.
#include "net/http_client.h"
#include "net/tcp.h"

namespace torvak {

Result<std::unique_ptr<Stream>> connectHttp(const Url& url, const TlsSettings& tls, TimePoint deadline) {
  Result<std::unique_ptr<Stream>> tcp = connectTcp(url.host, url.port, deadline);
  if (!tcp || !url.secure()) return tcp;
  return startTls(std::move(tcp.value()), url.host, tls, deadline);
}

HttpOutcome httpRequest(const HttpRequest& request) { return httpRequest(request, connectHttp); }

}  // namespace torvak
