// The service's requests carried out against the mServer, each answered with one result.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "bridge/mserver_client.h"
#include "bridge/mserver_queue.h"
#include "link/request_handlers.h"

namespace torvak {

// Imports wait in an MServerQueue for their mServer's turn (see mserver_queue.h); tests go at
// once, on the caller's task.
class MServerRequestHandlers final : public RequestHandlers {
 public:
  // `print` gets one line per document handled ("[%s] %s\n"), for a console if there is one.
  MServerRequestHandlers(MServerOptions options, std::function<void(std::string_view)> print,
                         MServerQueueLimits limits = {});

  void handleSendRequest(std::shared_ptr<ResultChannel> client, SendMessage request) override;
  void handleTestRequest(ResultChannel& client, const TestMessage& request) override;

 private:
  void importNow(ResultChannel& client, const SendMessage& request, MServerQueue::Turn turn,
                 Clock::duration waited);
  void answerSend(ResultChannel& client, const SendMessage& request, const MServerResult& outcome,
                  TimePoint start);

  const MServerOptions options_;
  const std::function<void(std::string_view)> print_;
  MServerQueue queue_;
};

}  // namespace torvak
