#include "bridge/request_handlers.h"

namespace torvak {

MServerRequestHandlers::MServerRequestHandlers(MServerOptions options,
                                               std::function<void(std::string_view)> print)
    : options_(std::move(options)), print_(std::move(print)) {}

void MServerRequestHandlers::handleSendRequest(ResultChannel& client, const SendMessage& request) {
  MServerResult outcome = SendToMServer(request.MServer, request.XML, options_);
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
  MServerResult outcome = TestMServerConnection(request.MServer, options_);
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
