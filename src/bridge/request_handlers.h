// The service's requests carried out against the mServer, each answered with one result.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string_view>

#include "bridge/mserver_client.h"
#include "bridge/mserver_queue.h"
#include "common/mutex.h"
#include "link/request_handlers.h"

namespace torvak {

// Imports wait in an MServerQueue for their mServer's turn (see mserver_queue.h); tests go at
// once, on the caller's task.
class MServerRequestHandlers final : public RequestHandlers {
 public:
  // `print` gets one line per document handled ("[%s] %s\n"), for a console if there is one.
  MServerRequestHandlers(MServerOptions options, std::function<void(std::string_view)> print);

  void handleSendRequest(std::shared_ptr<ResultChannel> client, SendMessage request) override;
  void handleTestRequest(ResultChannel& client, const TestMessage& request) override;
  // Documents that have not gone to the mServer yet never will (the service sends them again);
  // those that have get until `deadline` to be answered.
  bool finish(TimePoint deadline) override;

 private:
  void answerUnsent(ResultChannel& client, const SendMessage& request, MServerQueue::Unrun why,
                    MServerQueue::Load load, TimePoint arrived);
  // Sends taken and not answered yet.
  void beginAnswer();
  void endAnswer();
  void importNow(ResultChannel& client, const SendMessage& request, MServerQueue::Turn turn,
                 Clock::duration waited);
  // `sent`: whether the document went to the mServer (or might have).
  void answerSend(ResultChannel& client, const SendMessage& request, const MServerResult& outcome,
                  TimePoint start, bool sent);

  const MServerOptions options_;
  const std::function<void(std::string_view)> print_;
  Mutex answersMu_;
  std::condition_variable_any answersDone_;
  std::size_t answersDue_ GUARDED_BY(answersMu_) = 0;
  MServerQueue queue_;  // last: its threads end first
};

}  // namespace torvak
