// How the service's requests leave the link: the link hands each "send" and "test" to the
// handlers the agent installs, with a channel back to the connection client that brought it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/deadline.h"
#include "common/result.h"
#include "link/protocol.h"

namespace torvak {

// What a request handler may use of the client that brought its request. Thread-safe.
class ResultChannel {
 public:
  virtual ~ResultChannel() = default;
  // Writes the result on the unit's authenticated connection; when there is none, or the
  // write fails, the result waits for the next one (within the hold time). Never blocks for
  // longer than one write.
  virtual Status sendResult(const ResultMessage& result) = 0;
  // The same for a document that never went to the mServer: nothing of it needs remembering,
  // so that the service may send it again and have it carried out then.
  virtual Status sendUnsentResult(const ResultMessage& result) { return sendResult(result); }
  // The unit's name as the service last reported it ("" before that).
  virtual std::string unitName() = 0;
  // The unit as log lines name it (logUnit: the masked key and the name).
  virtual std::string logName() = 0;
  // Called just before a document goes to the mServer. A failure (the unit's journal cannot
  // record that the import begins) means it must not go: its text says why.
  virtual Status startImport() { return {}; }
  // The same for every request of one unit, so that units waiting for one mServer take turns.
  virtual const void* unit() const = 0;
};

// How a log line names a request: "Požadavek „r-1“ (send, mServer 192.168.1.5:444, HTTPS)".
std::string requestLogName(std::string_view kind, std::string_view requestId,
                           const MServerConfig& mserver);

// Carries out requests. Must be thread-safe.
class RequestHandlers {
 public:
  virtual ~RequestHandlers() = default;
  // Takes the request over and returns without waiting for the mServer (it is called on the
  // unit's read loop): the result goes to `client` when the import has ended, on a thread of
  // the handlers' own.
  virtual void handleSendRequest(std::shared_ptr<ResultChannel> client, SendMessage request) = 0;
  // Carries the test out on the calling thread, a task of its own.
  virtual void handleTestRequest(ResultChannel& client, const TestMessage& request) = 0;
  // The agent is ending: no further "send" is carried out, and those under way get until
  // `deadline` to deliver their results. False when some had not by then.
  virtual bool finish(TimePoint deadline) {
    (void)deadline;
    return true;
  }
};

}  // namespace torvak
