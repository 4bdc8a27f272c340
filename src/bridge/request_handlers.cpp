#include "bridge/request_handlers.h"

#include <chrono>

#include "common/deadline.h"
#include "common/log.h"

namespace torvak {

namespace {

std::string millisecondsSince(TimePoint start) {
  return std::to_string(std::chrono::duration_cast<Milliseconds>(Clock::now() - start).count()) +
         " ms";
}

// The outcome of a request in the log: never the document, the password or the credentials
// header, only what the service is told anyway.
void logOutcome(ResultChannel& client, std::string_view kind, const std::string& requestId,
                const MServerConfig& mserver, const MServerResult& outcome, TimePoint start) {
  std::string line = requestLogName(kind, requestId, mserver) + ": ";
  if (!outcome.Success) {
    line += "chyba";
    if (outcome.HTTPStatus != 0) line += " (HTTP " + std::to_string(outcome.HTTPStatus) + ")";
    line += " za " + millisecondsSince(start) + ": " + outcome.Error;
    logError(client.logName(), line);
    return;
  }
  if (kind == kTypeSend) {
    line += "naimportováno jako doklad " + outcome.DocumentNumber;
  } else {
    line += "spojení OK (" + outcome.Server + ")";
  }
  logInfo(client.logName(), line + " za " + millisecondsSince(start));
}

}  // namespace

MServerRequestHandlers::MServerRequestHandlers(MServerOptions options,
                                               std::function<void(std::string_view)> print)
    : options_(std::move(options)), print_(std::move(print)) {}

void MServerRequestHandlers::handleSendRequest(ResultChannel& client, const SendMessage& request) {
  TimePoint start = Clock::now();
  MServerResult outcome = SendToMServer(request.MServer, request.XML, options_);
  logOutcome(client, kTypeSend, request.RequestID, request.MServer, outcome, start);
  ResultMessage result{.RequestID = request.RequestID, .Success = outcome.Success};
  if (outcome.Success) {
    result.PohodaID = outcome.PohodaID;
    result.DocumentNumber = outcome.DocumentNumber;
    result.Message = outcome.Message;
    print_("[Dokument odeslán] " + client.unitName() + ": " + outcome.DocumentNumber + "\n");
  } else {
    result.Error = outcome.Error;
    result.HTTPStatus = static_cast<int>(outcome.HTTPStatus);
    print_("[Chyba odeslání] " + outcome.Error + "\n");
  }
  (void)client.sendResult(result);  // one that cannot go out now waits for the next connection
}

void MServerRequestHandlers::handleTestRequest(ResultChannel& client, const TestMessage& request) {
  TimePoint start = Clock::now();
  MServerResult outcome = TestMServerConnection(request.MServer, options_);
  logOutcome(client, kTypeTest, request.RequestID, request.MServer, outcome, start);
  ResultMessage result{.RequestID = request.RequestID, .Success = outcome.Success};
  if (outcome.Success) {
    result.Server = outcome.Server;
    result.Status = outcome.Status;
    result.Message = "Spojení OK";
  } else {
    result.Error = outcome.Error;
    result.HTTPStatus = static_cast<int>(outcome.HTTPStatus);
  }
  (void)client.sendResult(result);
}

}  // namespace torvak
