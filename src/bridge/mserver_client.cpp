/*
 * Sends an XML document to the mServer or asks for its status, and turns each outcome into an
 * MServerResult. An import goes through the URL check and the Windows-1250 conversion before any
 * request is made; its answer is then judged by HTTP status, and below 400 the body is decoded and
 * parsed. Failures without a whole answer are split by whether the document had already gone out,
 * because repeating such an import could enter the same data twice.
 */
#include "bridge/mserver_client.h"

#include "bridge/codepage.h"
#include "bridge/mserver_address.h"
#include "bridge/parse_response.h"
#include "link/outcome_texts.h"
#include "net/http_client.h"

namespace torvak {

namespace {

// An import without any answer: the transport's text, or the user's words for the common causes.
MServerResult importTransportFailure(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Refused:
      return failedResult("mServer není spuštěný nebo je nedostupný");
    case ErrorKind::Timeout:
      return failedResult("Spojení vypršelo - zkontrolujte síťové nastavení");
    default:
      return failedResult(error.text);
  }
}

// The document went out and no whole answer came back: POHODA may have imported it all the
// same, and the service must not take the failure for a plain one.
MServerResult outcomeUnknown(MServerResult failure) {
  failure.Error += ". ";
  failure.Error += kMaybeImportedSentence;
  return failure;
}

// The body is used just for statuses below 400; from there up the result rests on the code alone,
// with texts of their own for 401 and 403.
MServerResult decideByStatus(const HttpResponse& response) {
  switch (response.status) {
    case 401:
      return failedResult("Neplatné přihlašovací údaje do Pohody", 401);
    case 403:
      return failedResult("Uživatel nemá právo na import do této účetní jednotky", 403);
    default:
      break;
  }
  if (response.status < 400) return parseResponse(convertFromWin1250(response.body));
  return failedResult("HTTP chyba " + std::to_string(response.status), response.status);
}

}  // namespace

MServerResult SendToMServer(const MServerConfig& mserver, std::string_view xml,
                            const MServerOptions& options) {
  Result<std::string> url = mServerUrl(mserver, "/xml");
  Result<std::string> body = convertToWin1250(xml);
  // Both inputs are checked before the request is built, so a failure here means nothing was sent.
  // If both are bad, the conversion error is the one reported.
  if (!body) return failedResult("Chyba konverze: " + body.error().text);
  if (!url) return failedResult("Chyba vytváření požadavku: " + url.error().text);

  HttpRequest request;
  request.method = "POST";
  request.url = url.value();
  request.headers = {
      {"Content-Type", "text/xml"},
      {"Accept", "text/xml"},
      {"STW-Application", std::string(kMServerApplication)},
      {"STW-Authorization", mServerAuthorization(mserver.Username, mserver.Password)},
  };
  request.body = std::move(body).value();
  request.timeout = options.importTimeout;
  request.tls = options.tls;
  HttpOutcome outcome = httpRequest(request);
  const Result<HttpResponse>& response = outcome.response;
  if (!response) {
    // The answer's head came, its body did not.
    if (outcome.headStatus != 0) {
      return outcomeUnknown(failedResult("Chyba čtení odpovědi", outcome.headStatus));
    }
    MServerResult failure = importTransportFailure(response.error());
    // `sent` separates two failures of the same kind: a timeout before the document went out stays
    // a plain failure, while one after it gains the sentence that the import may have happened.
    return outcome.sent ? outcomeUnknown(std::move(failure)) : failure;
  }
  return decideByStatus(response.value());
}

namespace {

// Unlike an import, a status query leaves no doubt about what was done, so these failures are
// returned without the extra sentence.
MServerResult statusTransportFailure(const Error& error) {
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
  // Takes the text from POHODA up to the next tag: in "<b>POHODA SQL</b>" start is 3 and end is
  // 13, giving the 10 characters "POHODA SQL". With no '<' after it, the rest of the text is
  // taken.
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
  if (!response && outcome.headStatus == 0) return statusTransportFailure(response.error());
  // A body cut short still counts: whatever came is the answer.
  int status = response ? response.value().status : outcome.headStatus;
  // Stricter than the import, which parses any answer below 400: here a 204 or a 302 counts as a
  // failure too.
  if (status != 200) return failedResult("HTTP chyba " + std::to_string(status), status);
  MServerResult result;
  result.Success = true;
  result.Server = mServerName(convertFromWin1250(response ? response.value().body : std::string()));
  result.Status = "running";
  return result;
}

}  // namespace torvak
