/*
 * Asks an mServer's /status page whether it answers and turns the reply, or the lack of one, into
 * an MServerResult. The URL is built first, then one GET runs, and a 200 gives a success that
 * carries the server's name; every other path ends in failedResult.
 */
#include "bridge/codepage.h"
#include "bridge/mserver_address.h"
#include "bridge/mserver_client.h"
#include "net/http_client.h"

namespace torvak {

namespace {

// HTTPStatus stays 0 on all of these, since no answer came. Kinds without a Czech text of their
// own pass on the error's own text.
MServerResult transportFailure(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Refused:
      return failedResult("mServer není spuštěný nebo je nedostupný");
    case ErrorKind::Timeout:
      return failedResult("Spojení vypršelo");
    case ErrorKind::Unreachable:
      return failedResult("Počítač není dostupný v síti");
    default:
      return failedResult(error.text);
  }
}

}  // namespace

std::string mServerName(std::string_view text) {
  std::size_t start = text.find("POHODA");
  if (start == std::string_view::npos) return "mServer";
  // "<n>POHODA SQL</n>" has start 3 and end 13, which gives the 10 characters "POHODA SQL".
  std::size_t end = text.find('<', start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

MServerResult TestMServerConnection(const MServerConfig& mserver, const MServerOptions& options) {
  Result<std::string> url = mServerUrl(mserver, "/status");
  if (!url) return failedResult("Chyba vytváření požadavku: " + url.error().text);
  HttpRequest request;
  request.method = "GET";
  request.url = url.value();
  request.timeout = options.statusTimeout;
  request.tls = options.tls;
  HttpOutcome outcome = httpRequest(request);
  const Result<HttpResponse>& response = outcome.response;
  // A failure that still has a head status is judged by that status below.
  if (!response && outcome.headStatus == 0) return transportFailure(response.error());
  // A body cut short still counts: whatever came is the answer.
  int status = response ? response.value().status : outcome.headStatus;
  if (status != 200) return failedResult("HTTP chyba " + std::to_string(status), status);
  MServerResult result;
  result.Success = true;
  result.Server = mServerName(convertFromWin1250(response ? response.value().body : std::string()));
  result.Status = "running";
  return result;
}

}  // namespace torvak
