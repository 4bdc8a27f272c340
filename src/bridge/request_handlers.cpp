/*
 * Carries out the service's send and test requests and reports each outcome to the log and the
 * request's ResultChannel. A send is counted as due, queued under its mServer's key, and later
 * comes back on a queue thread, either in importNow with the turn or in answerUnsent without it.
 * Both lead to endAnswer, which lowers the count that finish waits on. A test skips the queue and
 * the count and runs on the caller's thread.
 */
#include "bridge/request_handlers.h"

#include <chrono>

#include "common/deadline.h"
#include "common/log.h"
#include "common/utf.h"
#include "link/outcome_texts.h"

namespace torvak {

namespace {

constexpr std::size_t kLogNoteLimit = 300;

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
    // An mServer's note may quote its whole request: the log keeps its beginning.
    line += " za " + millisecondsSince(start) + ": " + cutCharacters(outcome.Error, kLogNoteLimit);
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

// "10 min", "2 s", or "250 ms" for the short waits of tests.
std::string durationText(Clock::duration duration) {
  // The largest unit that divides evenly is used, so nothing is rounded away beyond the
  // millisecond: 600000 ms gives "10 min", 90000 gives "90 s" and 1500 stays "1500 ms".
  auto ms = std::chrono::duration_cast<Milliseconds>(duration).count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Rounds up, so that a small load doesn't read as nothing: 1 byte gives "1 MB", and only 0 gives
// "0 MB".
std::string megabytes(std::size_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

}  // namespace

// The queue's wait is read from options_, not from the parameter, which has been moved from by
// then; this needs options_ declared before queue_. The queue's other limits keep their defaults.
MServerRequestHandlers::MServerRequestHandlers(MServerOptions options,
                                               std::function<void(std::string_view)> print)
    : options_(std::move(options)),
      print_(std::move(print)),
      queue_(MServerQueueLimits{.maxWait = options_.queueWait}) {}

void MServerRequestHandlers::handleSendRequest(std::shared_ptr<ResultChannel> client,
                                               SendMessage message) {
  // Shared by both callbacks, of which the queue runs one. It also keeps the request readable for
  // mServerKey below, after the job has been moved.
  auto request = std::make_shared<const SendMessage>(std::move(message));
  TimePoint arrived = Clock::now();
  MServerQueue::Job job;
  job.unit = client->unit();
  job.bytes = request->XML.size();
  job.run = [this, client, request, arrived](MServerQueue::Turn turn) {
    importNow(*client, *request, std::move(turn), Clock::now() - arrived);
  };
  job.unrun = [this, client, request, arrived](MServerQueue::Unrun why, MServerQueue::Load load) {
    answerUnsent(*client, *request, why, load, arrived);
  };
  // Counted before the push, because a refused job's unrun may reach endAnswer on another thread
  // before push returns. Push's own result can be ignored: a refusal is answered through unrun.
  beginAnswer();
  queue_.push(mServerKey(request->MServer), std::move(job));
}

// A document that never went to the mServer: the service hears it was not imported, but for one
// the agent did not send because it is ending: the service sends that one again when the unit is
// back, and it is imported then.
void MServerRequestHandlers::answerUnsent(ResultChannel& client, const SendMessage& request,
                                          MServerQueue::Unrun why, MServerQueue::Load load,
                                          TimePoint arrived) {
  std::string text;
  switch (why) {
    case MServerQueue::Unrun::Closed:
      logInfo(client.logName(), requestLogName(kTypeSend, request.RequestID, request.MServer) +
                                    " neodeslán, agent se ukončuje: služba ho pošle znovu");
      // No result is sent, yet the count must still drop, or finish would wait for this document
      // until its deadline.
      endAnswer();
      return;
    case MServerQueue::Unrun::WaitedTooLong:
      text = "mServer " + mServerKey(request.MServer) +
             " byl zaneprázdněn a doklad na něj čekal déle než " +
             durationText(options_.queueWait) + ". Pošlete ho znovu.";
      break;
    // The load was taken at the moment of refusal and doesn't include the refused document itself.
    case MServerQueue::Unrun::Full:
      text = "na mServery čeká příliš mnoho dokladů (" + std::to_string(load.waiting) + ", " +
             megabytes(load.bytes) + "). Pošlete ho znovu později.";
      break;
  }
  answerSend(client, request, failedResult(notImported(text)), arrived, false);
}

// Closing comes first, so that no further import begins and the waiting ones are unrun, each
// lowering the count. What is left to wait for is imports already begun and answers still being
// delivered. Returns true at once when nothing is due, and false if the deadline passes with
// answers outstanding.
bool MServerRequestHandlers::finish(TimePoint deadline) {
  queue_.close();
  MutexLock lock(answersMu_);
  return answersDone_.wait_until(lock, deadline,
                                 [this]() REQUIRES(answersMu_) { return answersDue_ == 0; });
}

void MServerRequestHandlers::beginAnswer() {
  MutexLock lock(answersMu_);
  ++answersDue_;
}

void MServerRequestHandlers::endAnswer() {
  MutexLock lock(answersMu_);
  if (--answersDue_ == 0) answersDone_.notify_all();
}

// The mServer's turn is ours: the document goes now, unless the unit's journal cannot record
// that it does.
void MServerRequestHandlers::importNow(ResultChannel& client, const SendMessage& request,
                                       MServerQueue::Turn turn, Clock::duration waited) {
  // Timed from here, so the logged duration leaves out the wait in the queue, which gets its own
  // line when it reached a second. An unsent document is timed from its arrival instead.
  TimePoint start = Clock::now();
  if (waited >= std::chrono::seconds(1)) {
    logInfo(client.logName(), requestLogName(kTypeSend, request.RequestID, request.MServer) +
                                  " odchází po " + durationText(waited) + " čekání na mServer");
  }
  // Must succeed before the document goes out. On failure nothing is sent, and the turn is
  // released at once so that the mServer's next document needn't wait for this answer.
  Status started = client.startImport();
  if (!started) {
    turn.release();
    answerSend(client, request,
               failedResult(notImported("záznam požadavků nelze zapsat (" + started.error().text +
                                        "). Pošlete ho znovu, až bude záznam opět v pořádku.")),
               start, false);
    return;
  }
  MServerResult outcome = SendToMServer(request.MServer, request.XML, options_);
  turn.release();  // the next document goes while this result is delivered
  answerSend(client, request, outcome, start, true);
}

// The last step for every send except one unrun by closing. `sent` picks the channel call, so a
// document that never left is reported through sendUnsentResult. endAnswer comes after that call,
// because finish may return as soon as the count reaches 0. Call this once per beginAnswer: a
// second call would take the unsigned count below zero.
void MServerRequestHandlers::answerSend(ResultChannel& client, const SendMessage& request,
                                        const MServerResult& outcome, TimePoint start, bool sent) {
  logOutcome(client, kTypeSend, request.RequestID, request.MServer, outcome, start);
  ResultMessage result{.RequestID = request.RequestID, .Success = outcome.Success};
  if (outcome.Success) {
    result.PohodaID = outcome.PohodaID;
    result.DocumentNumber = outcome.DocumentNumber;
    result.Message = outcome.Message;
    print_("[Dokument odeslán] " + cutCharacters(client.unitName(), kLogUnitNameLimit) + ": " +
           outcome.DocumentNumber + "\n");
  } else {
    result.Error = outcome.Error;
    result.HTTPStatus = static_cast<int>(outcome.HTTPStatus);
    print_("[Chyba odeslání] " + outcome.Error + "\n");
  }
  // One that cannot go out now waits for the next connection.
  (void)(sent ? client.sendResult(result) : client.sendUnsentResult(result));
  endAnswer();
}

// Blocks its caller until the mServer answers or statusTimeout runs out. It takes no turn, so it
// may reach an mServer that is busy with an import.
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
