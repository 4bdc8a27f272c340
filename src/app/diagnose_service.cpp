/*
 * Walks the path from address to WebSocket upgrade once, reporting as it goes. checkService turns
 * the time allowance into one absolute deadline shared by the steps, so a slow lookup leaves less
 * for TCP and TLS. A step hands its result to the next, first the addresses and then the owned
 * stream; an empty optional or a null pointer means that the failure is already reported and the
 * walk ends. Output goes through DiagnoseReport::line, and the first failure stored there decides
 * both conclude() and passed().
 */
#include "app/diagnose_service.h"

#include <chrono>
#include <memory>
#include <vector>

#include "common/app_info.h"
#include "common/printable.h"
#include "link/websocket_client.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "net/websocket_handshake.h"

namespace torvak {

namespace {

// The marks and the indent are all eight characters wide, so step texts and details start in the
// same column; a changed mark must keep that width.
constexpr std::string_view kPassedMark = "[OK]    ";
constexpr std::string_view kFailedMark = "[CHYBA] ";
constexpr std::string_view kSkippedMark = "[--]    ";
constexpr std::string_view kDetailIndent = "        ";

// For the closing handshake, after the steps' own time: a service that does not answer our
// close frame within it is simply left.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr uint16_t kNormalClosure = 1000;

// Whole milliseconds, cut and not rounded: 1.9 ms is shown as "1 ms".
std::string millisecondsSince(TimePoint start) {
  auto elapsed = std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
  return std::to_string(elapsed.count()) + " ms";
}

std::string hostPort(const std::string& ip, uint16_t port) {
  bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::optional<std::vector<std::string>> lookupStep(DiagnoseReport& report, const Url& url,
                                                   TimePoint deadline) {
  TimePoint start = Clock::now();
  Result<std::vector<std::string>> ips = lookupAddresses(url.host, url.port, deadline);
  if (!ips) {
    report.failed("Překlad názvu", ips.error().text);
    return std::nullopt;
  }
  report.passed("Překlad názvu " + url.host + " za " + millisecondsSince(start) + ": " +
                joined(ips.value()));
  return std::move(ips).value();
}

// Each address in turn, as the agent's own connect tries them; the first that answers wins.
std::unique_ptr<Stream> connectStep(DiagnoseReport& report, const std::vector<std::string>& ips,
                                    uint16_t port, TimePoint deadline) {
  // Held back until the outcome is known, because a failed address is no failed step while another
  // may answer. If the first of two refuses and the second answers, the report has one passed step
  // and one detail, and passed() stays true.
  std::vector<std::string> failures;
  for (const std::string& ip : ips) {
    TimePoint start = Clock::now();
    Result<std::unique_ptr<Stream>> tcp = connectTcp(ip, port, deadline);
    if (tcp) {
      report.passed("Spojení TCP s " + hostPort(ip, port) + " za " + millisecondsSince(start));
      for (const std::string& failure : failures) report.detail("nejdříve marně: " + failure);
      return std::move(tcp).value();
    }
    failures.push_back(tcp.error().text);
    if (tcp.error().kind == ErrorKind::Timeout) break;  // no time left for the others
  }
  // Relies on `ips` not being empty: each address tried either returned above or left an entry
  // here. The first failure becomes the step's reason, the others are details.
  report.failed("Spojení TCP", failures.front());
  for (std::size_t i = 1; i < failures.size(); ++i) report.detail("také: " + failures[i]);
  return nullptr;
}

// Called after a failed handshake too, where the certificate may be what explains the failure;
// without one, an unreached verification adds no line.
void describeCertificate(DiagnoseReport& report, const TlsPeerReport& peer,
                         const std::string& host) {
  if (peer.certificate) {
    report.detail("Certifikát:  " + peer.certificate->subject);
    report.detail("Vydavatel:   " + peer.certificate->issuer);
    report.detail("Platný do:   " + peer.certificate->notAfter);
  }
  switch (peer.verification) {
    case TlsPeerReport::Verification::Passed:
      report.detail("Ověření:     v pořádku (důvěryhodný vydavatel, platí pro " + host + ")");
      break;
    case TlsPeerReport::Verification::Failed:
      report.detail("Ověření:     selhalo: " + peer.verificationFailure);
      break;
    case TlsPeerReport::Verification::NotReached:
      if (peer.certificate) report.detail("Ověření:     nedokončeno");
      break;
  }
}

// The system's trusted roots, as the agent's own connections use them.
std::unique_ptr<Stream> tlsStep(DiagnoseReport& report, std::unique_ptr<Stream> tcp,
                                const std::string& host, TimePoint deadline) {
  TimePoint start = Clock::now();
  // Filled in by startTls and read below even when it fails, so the report can show how far the
  // handshake got.
  TlsPeerReport peer;
  Result<std::unique_ptr<Stream>> tls =
      startTls(std::move(tcp), host, TlsSettings{}, deadline, &peer);
  // Empty while no protocol is known, and failed() then prints the error instead. Otherwise a
  // failed step's line shows protocol and time, and the error text waits for the closing line.
  std::string summary =
      peer.protocol.empty() ? std::string() : peer.protocol + " za " + millisecondsSince(start);
  if (tls) {
    report.passed("TLS: " + summary);
  } else {
    report.failed("TLS", tls.error().text, summary);
  }
  describeCertificate(report, peer, host);
  return tls ? std::move(tls).value() : nullptr;
}

// Our close frame, then the service's answer to it, so that the service sees an orderly end
// rather than a dropped connection.
void closeStep(DiagnoseReport& report, WebSocket& socket) {
  socket.setWriteDeadline(deadlineAfter(kCloseWait));
  Status sent = socket.writeClose(kNormalClosure);
  std::optional<Error> ended;
  socket.setReadDeadline(deadlineAfter(kCloseWait));
  // Only an error ends the reading, and the service's close arrives as one too. The wait starts
  // anew after the write, so closing can take up to about twice kCloseWait.
  while (sent && !ended) {
    Result<std::string> message = socket.readMessage();  // whatever comes before the answer
    if (!message) ended = message.error();
  }
  socket.close();
  // Must be tested first: when the frame was not sent nothing was read, and `ended` is empty. Code
  // 1006 stands for a connection that ended without a close frame, so it does not count as a
  // confirmation.
  if (!sent) {
    report.detail("Uzavření:    rámec close nešlo odeslat: " + sent.error().text);
  } else if (ended->kind == ErrorKind::Closed && ended->code != 0 && ended->code != 1006) {
    report.detail("Uzavření:    služba potvrdila (" + std::to_string(ended->code) + ")");
  } else {
    report.detail("Uzavření:    služba nepotvrdila: " + ended->text);
  }
}

// The agent's own request line and headers; "auth" is never sent.
void upgradeStep(DiagnoseReport& report, std::unique_ptr<Stream> stream, const Url& url,
                 TimePoint deadline) {
  std::vector<HttpHeader> headers{
      {"User-Agent", std::string(kUserAgentPrefix) + std::string(Version)}};
  TimePoint start = Clock::now();
  Result<std::unique_ptr<WebSocket>> socket =
      upgradeToWebSocket(std::move(stream), url, headers, deadline);
  if (!socket) {
    report.failed("WebSocket", socket.error().text);
    return;
  }
  // Reported before closing, whose outcome is only a detail and cannot fail the self-test.
  report.passed("WebSocket: přechod přijat za " + millisecondsSince(start) +
                ", bez přihlášení jednotky");
  closeStep(report, *socket.value());
}

}  // namespace

void DiagnoseReport::line(std::string_view text) {
  print_(printableLine(text) + "\n");
}

void DiagnoseReport::passed(std::string_view text) {
  line(std::string(kPassedMark) + std::string(text));
}

void DiagnoseReport::skipped(std::string_view text) {
  line(std::string(kSkippedMark) + std::string(text));
}

void DiagnoseReport::detail(std::string_view text) {
  line(std::string(kDetailIndent) + std::string(text));
}

void DiagnoseReport::failed(std::string_view step, std::string_view reason,
                            std::string_view shown) {
  line(std::string(kFailedMark) + std::string(step) + ": " +
       std::string(shown.empty() ? reason : shown));
  // Copies, since the views may not outlive the call, and only for the first failure: later ones
  // are printed but do not change the closing line.
  if (!failure_) failure_ = Failure{std::string(step), std::string(reason)};
}

void DiagnoseReport::conclude() {
  if (!failure_) {
    line("Výsledek: všechny kroky proběhly v pořádku.");
    return;
  }
  line("Výsledek: selhal krok „" + failure_->step + "“: " + failure_->reason);
}

void checkService(DiagnoseReport& report, const std::string& url, Clock::duration handshake) {
  report.line("Adresa služby: " + url);
  Result<Url> parsed = parseWebSocketUrl(url);
  if (!parsed) {
    report.failed("Adresa služby", parsed.error().text);
    return;
  }
  const Url& target = parsed.value();
  TimePoint deadline = deadlineAfter(handshake);
  std::optional<std::vector<std::string>> ips = lookupStep(report, target, deadline);
  if (!ips) return;
  std::unique_ptr<Stream> stream = connectStep(report, *ips, target.port, deadline);
  if (!stream) return;
  if (target.secure()) {
    stream = tlsStep(report, std::move(stream), target.host, deadline);
    if (!stream) return;
  } else {
    // A skipped step records no failure, so an unencrypted address can still pass.
    report.skipped("TLS: adresa " + target.scheme + ":// se nešifruje");
  }
  upgradeStep(report, std::move(stream), target, deadline);
}

}  // namespace torvak
