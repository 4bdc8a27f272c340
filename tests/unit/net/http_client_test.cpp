// The client over a scripted in-memory connection: what it writes, and how it fails when the
// connection fails at each step. The same client against real servers: http_client_peer_test.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace torvak {
namespace {

// What the server side of a scripted connection sends and how it fails.
struct Script {
  std::string answer = {};  // sent in pieces of at most `piece` bytes
  // Small enough to split status lines, headers and bodies across reads, so the client has to join
  // them.
  std::size_t piece = 7;
  std::string repeat = {};  // then sent again and again, when not empty
  bool hangAtEnd = false;   // then wait for the deadline or close(), instead of the end
  // The default of -1 matches no operation, since the count starts at 0.
  int failAt = -1;          // the operation (writes and reads, from 0) that fails
  Error failure = {};
};

// What happened on the connection, kept by the test beyond the stream's life.
struct Wire {
  std::mutex mutex;
  std::condition_variable changed;
  std::string sent;      // guarded by mutex
  int writes = 0;        // guarded by mutex
  bool closed = false;   // guarded by mutex
  bool waiting = false;  // a read waits for more; guarded by mutex
};

// Plays a Script to the client and records on the Wire what the client did. The Wire's mutex
// guards the stream's own counters too, because close() may come from another thread while a read
// waits.
class ScriptedStream final : public Stream {
 public:
  ScriptedStream(Wire& wire, Script script) : wire_(wire), script_(std::move(script)) {}

  Result<std::size_t> read(std::span<char> buffer, TimePoint deadline) override {
    std::unique_lock lock(wire_.mutex);
    // Writes and reads share one count, and it moves on even when the operation fails. A failure
    // therefore happens once and later calls carry on with the script: after a failed write at 0,
    // the read at 1 can still deliver the answer.
    if (operation_++ == script_.failAt) return script_.failure;
    if (wire_.closed) return Error{ErrorKind::Closed, "use of closed connection"};
    std::string_view left = std::string_view(script_.answer).substr(sent_);
    // Each read takes the repeat from its start, so piece and buffer must hold it whole or its
    // tail is never sent.
    if (left.empty() && !script_.repeat.empty()) left = script_.repeat;
    // Data is handed over without looking at the deadline. While the script has bytes left, only
    // the client's own check can end the exchange.
    if (!left.empty()) {
      std::size_t count = std::min({left.size(), script_.piece, buffer.size()});
      std::copy_n(left.data(), count, buffer.data());
      // Capped because repeated bytes are counted here too, and substr() above throws once sent_
      // passes the end of the answer.
      sent_ = std::min(sent_ + count, script_.answer.size());
      return count;
    }
    // Zero bytes stand for the server having closed its side.
    if (!script_.hangAtEnd) return std::size_t{0};
    // Set under the lock, which wait_until then releases. A test thread that sees the flag thus
    // knows the read is blocked, and close() can take the mutex.
    wire_.waiting = true;
    wire_.changed.notify_all();
    // The result is that of the predicate: true when close() ended the wait, false when the
    // deadline passed first.
    if (wire_.changed.wait_until(lock, deadline, [this] { return wire_.closed; })) {
      return Error{ErrorKind::Closed, "use of closed connection"};
    }
    return Error{ErrorKind::Timeout, "read tcp 127.0.0.1:1: i/o timeout"};
  }

  // Takes the bytes whole or fails, and ignores the deadline. A write timeout has to be scripted
  // through failAt.
  Status write(std::string_view bytes, TimePoint) override {
    std::lock_guard lock(wire_.mutex);
    if (operation_++ == script_.failAt) return script_.failure;
    if (wire_.closed) return Error{ErrorKind::Closed, "use of closed connection"};
    wire_.sent += bytes;
    ++wire_.writes;
    return {};
  }

  void close() override {
    std::lock_guard lock(wire_.mutex);
    wire_.closed = true;
    // Wakes a read that is waiting in this stream, so that it returns at once rather than at its
    // deadline.
    wire_.changed.notify_all();
  }

 private:
  // Only borrowed: the test's Wire must outlive both the stream and the connector that made it.
  Wire& wire_;
  Script script_;
  int operation_ = 0;     // guarded by wire_.mutex
  std::size_t sent_ = 0;  // of the answer; guarded by wire_.mutex
};

// The script is copied into the connector and again into each stream, so each connection starts
// from the beginning. The wire is shared by reference.
HttpConnector scripted(Wire& wire, Script script) {
  return [&wire, script](const Url&, const TlsSettings&,
                         TimePoint) -> Result<std::unique_ptr<Stream>> {
    return std::unique_ptr<Stream>(std::make_unique<ScriptedStream>(wire, script));
  };
}

// Fails before a stream exists, so the test's Wire stays untouched and closed remains false.
HttpConnector failing(Error error) {
  return [error](const Url&, const TlsSettings&, TimePoint) -> Result<std::unique_ptr<Stream>> {
    return error;
  };
}

HttpRequest importRequest() {
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:1/xml";
  request.headers = {{"STW-Application", "TORVAK"},
                     {"STW-Authorization", "Basic QDpA"},
                     {"Content-Type", "text/xml"}};
  request.body = "<dat:dataPack>\x9e\xe1\xe8</dat:dataPack>";
  request.timeout = std::chrono::seconds(5);
  return request;
}

// 40 bytes, 38 of them head. In pieces of 7 that makes six reads, and the head ends inside the
// last one.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The expected bytes fix the order: Host, the caller's headers as given, User-Agent unless the
// caller set one in whatever case, Content-Length, and Connection last. A GET without a body sends
// no Content-Length, while an empty POST sends 0. A URL without a path asks for "/".
TEST(HttpClient, WritesTheRequestAsItsCallerGaveIt) {
  struct Case {
    std::string name, method, url;
    std::vector<HttpHeader> headers;
    std::string body, expected;
  } cases[] = {
      {"import",
       "POST",
       "http://pohoda:5336/xml",
       {{"STW-Application", "TORVAK"},
        {"STW-Authorization", "Basic QDpA"},
        {"Content-Type", "text/xml"}},
       "<a>\x9e</a>",
       "POST /xml HTTP/1.1\r\nHost: pohoda:5336\r\nSTW-Application: TORVAK\r\nSTW-Authorization: "
       "Basic QDpA\r\n"
       "Content-Type: text/xml\r\nUser-Agent: TORVAK-Agent\r\nContent-Length: 8\r\nConnection: "
       "close\r\n\r\n"
       "<a>\x9e</a>"},
      {"status",
       "GET",
       "http://pohoda:5336/status",
       {},
       "",
       "GET /status HTTP/1.1\r\nHost: pohoda:5336\r\nUser-Agent: TORVAK-Agent\r\nConnection: "
       "close\r\n\r\n"},
      {"empty POST still says its length",
       "POST",
       "https://[::1]/a?b=c",
       {{"user-agent", "mine/1"}},
       "",
       "POST /a?b=c HTTP/1.1\r\nHost: [::1]\r\nuser-agent: mine/1\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"repeated headers stay in order",
       "GET",
       "http://h",
       {{"X-A", "1"}, {"X-B", ""}, {"X-A", "2"}},
       "",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nX-B: \r\nX-A: 2\r\nUser-Agent: TORVAK-Agent\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Wire wire;
    // Filled by position, so a new or moved field in HttpRequest changes what these values mean.
    HttpRequest request{c.method, c.url, c.headers, c.body, std::chrono::seconds(5), {}, {}};
    Result<HttpResponse> response =
        httpRequest(request, scripted(wire, {std::string(kOk)})).response;
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().text;
    EXPECT_EQ(wire.sent, c.expected) << c.name;
    EXPECT_EQ(wire.writes, 1) << c.name << ": head and body in one write";
    EXPECT_TRUE(wire.closed) << c.name;
  }
}

TEST(HttpClient, RefusesABadRequestWithoutConnecting) {
  // Each case breaks one thing: the method, the header's name or value, or the URL. A line break
  // in a value would start a header of its own. The NUL value needs its length of 3, or the string
  // would end at "b". Host, Content-Length, Transfer-Encoding and Connection are the client's to
  // write, and the lower-case entry shows that the name's case does not matter.
  struct Case {
    std::string method, url;
    HttpHeader header;
  } cases[] = {
      {"PO ST", "http://h/xml", {"A", "b"}},
      {"", "http://h/xml", {"A", "b"}},
      {"POST", "http://h/xml", {"Bad Name", "b"}},
      {"POST", "http://h/xml", {"", "b"}},
      {"POST", "http://h/xml", {"A", "b\r\nInjected: yes"}},
      {"POST", "http://h/xml", {"A", std::string("b\0c", 3)}},
      {"POST", "http://h/xml", {"Host", "elsewhere"}},
      {"POST", "http://h/xml", {"content-length", "1"}},
      {"POST", "http://h/xml", {"Transfer-Encoding", "chunked"}},
      {"POST", "http://h/xml", {"Connection", "keep-alive"}},
      {"POST", "ws://h/xml", {"A", "b"}},
      {"POST", "ftp://h/xml", {"A", "b"}},
      {"POST", "h/xml", {"A", "b"}},
  };
  for (const Case& c : cases) {
    bool connected = false;
    HttpConnector connect = [&](const Url&, const TlsSettings&,
                                TimePoint) -> Result<std::unique_ptr<Stream>> {
      // The flag proves that the check comes before the connector is called. The error's kind
      // alone would not show when the request was refused.
      connected = true;
      return Error{ErrorKind::Other, "unexpected"};
    };
    HttpRequest request{c.method, c.url, {c.header}, "", std::chrono::seconds(5), {}, {}};
    Result<HttpResponse> response = httpRequest(request, connect).response;
    ASSERT_FALSE(response.ok()) << c.method << " " << c.url << " " << c.header.name;
    EXPECT_EQ(response.error().kind, ErrorKind::Parse) << response.error().text;
    EXPECT_FALSE(connected) << response.error().text;
  }
}

TEST(HttpClient, GivesTheConnectorTheUrlTlsSettingsAndTheOverallDeadline) {
  HttpRequest request = importRequest();
  request.url = "https://pohoda.example:8443/xml";
  request.tls.extraRootsPem = {"-----BEGIN CERTIFICATE-----"};
  // Distinct from the 5 s of importRequest(), so the deadline seen below must come from this
  // request.
  request.timeout = std::chrono::seconds(60);
  Url seen;
  TlsSettings seenTls;
  TimePoint seenDeadline;
  HttpConnector connect = [&](const Url& url, const TlsSettings& tls,
                              TimePoint deadline) -> Result<std::unique_ptr<Stream>> {
    seen = url;
    seenTls = tls;
    seenDeadline = deadline;
    // Failing here ends the request once its arguments are captured, so no stream is needed.
    return Error{ErrorKind::Refused, "dial tcp: connection refused"};
  };
  TimePoint before = Clock::now();
  EXPECT_FALSE(httpRequest(request, connect).response.ok());
  EXPECT_EQ(seen.scheme, "https");
  EXPECT_EQ(seen.host, "pohoda.example");
  EXPECT_EQ(seen.port, 8443);
  EXPECT_EQ(seenTls.extraRootsPem, request.tls.extraRootsPem);
  // The moment the client read the clock is unknown, so the deadline is held between 60 s after a
  // time taken before the call and 60 s after one taken later.
  EXPECT_GE(seenDeadline, before + std::chrono::seconds(60));
  EXPECT_LE(seenDeadline, Clock::now() + std::chrono::seconds(60));
}

TEST(HttpClient, NamesTheRequestAndKeepsTheCauseOfEveryFailure) {
  // A case fails either in the connector, through connectFailure, or on a scripted stream. The
  // script's values go by position: answer, piece, repeat, hangAtEnd, failAt, failure. Operation 0
  // is the single write, so "read deadline midway" with failAt 4 gets three reads, 21 bytes, which
  // end inside the head and leave the status 0.
  struct Case {
    std::string name;
    std::optional<Error> connectFailure;
    Script script;
    ErrorKind kind;
    std::string cause;  // the text after the request's name
    // In "deadline after the head" the head is 42 bytes, exactly six reads of 7. Operation 7
    // brings the first body bytes and operation 8 fails, so the status 500 is already known.
    int status = 0;     // of an answer whose head came but whose body did not
  } cases[] = {
      {"refused",
       Error{ErrorKind::Refused, "dial tcp 127.0.0.1:1: connect: connection refused"},
       {},
       ErrorKind::Refused,
       "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"no route",
       Error{ErrorKind::Unreachable, "dial tcp 10.9.9.9:1: connect: no route to host"},
       {},
       ErrorKind::Unreachable,
       "dial tcp 10.9.9.9:1: connect: no route to host"},
      {"name unknown",
       Error{ErrorKind::Resolve, "lookup pohoda: no such host"},
       {},
       ErrorKind::Resolve,
       "lookup pohoda: no such host"},
      {"untrusted",
       Error{ErrorKind::Tls, "tls: certificate signed by unknown authority"},
       {},
       ErrorKind::Tls,
       "tls: certificate signed by unknown authority"},
      {"connect deadline",
       Error{ErrorKind::Timeout, "tls: handshake did not finish"},
       {},
       ErrorKind::Timeout,
       "tls: handshake did not finish: i/o timeout"},
      {"write deadline",
       {},
       {std::string(kOk), 7, {}, false, 0, {ErrorKind::Timeout, "write tcp: i/o timeout"}},
       ErrorKind::Timeout,
       "write tcp: i/o timeout"},
      {"write reset, no answer",
       {},
       {"", 7, {}, false, 0, {ErrorKind::Io, "write: connection reset by peer"}},
       ErrorKind::Io,
       "write: connection reset by peer"},
      {"read reset",
       {},
       {std::string(kOk), 7, {}, false, 1, {ErrorKind::Io, "read: connection reset by peer"}},
       ErrorKind::Io,
       "read: connection reset by peer"},
      {"read deadline midway",
       {},
       {std::string(kOk), 7, {}, false, 4, {ErrorKind::Timeout, "read: i/o timeout"}},
       ErrorKind::Timeout,
       "read: i/o timeout"},
      {"no answer", {}, {}, ErrorKind::Closed, "server closed the connection without answering"},
      {"cut short",
       {},
       {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
       ErrorKind::Protocol,
       "unexpected EOF: response body ended after 3 of 9 bytes",
       200},
      {"deadline after the head",
       {},
       {"HTTP/1.1 500 Error\r\nContent-Length: 99\r\n\r\n" + std::string(50, 'x'),
        7,
        {},
        false,
        8,
        {ErrorKind::Timeout, "read: i/o timeout"}},
       ErrorKind::Timeout,
       "read: i/o timeout",
       500},
      {"bad chunk after the head",
       {},
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       ErrorKind::Protocol,
       "malformed chunked encoding: bad chunk size line \"zz\"",
       200},
      {"not HTTP",
       {},
       {"SSH-2.0-OpenSSH\r\n\r\n"},
       ErrorKind::Protocol,
       "malformed HTTP status line \"SSH-2.0-OpenSSH\""},
  };
  for (const Case& c : cases) {
    Wire wire;
    HttpConnector connect =
        c.connectFailure ? failing(*c.connectFailure) : scripted(wire, c.script);
    HttpOutcome outcome = httpRequest(importRequest(), connect);
    const Result<HttpResponse>& response = outcome.response;
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error().kind, c.kind) << c.name;
    // The cause is kept word for word, except that a timeout whose text does not say so gets ":
    // i/o timeout" added, as in "connect deadline". In "write deadline" an answer is ready to be
    // read, yet the timeout is what gets reported.
    EXPECT_EQ(response.error().text, "Post \"http://127.0.0.1:1/xml\": " + c.cause) << c.name;
    EXPECT_EQ(response.error().code, 0) << c.name;
    EXPECT_EQ(outcome.headStatus, c.status) << c.name;
    // A stream that was opened must be closed on each of these failures. With a connect failure
    // there was none to close.
    EXPECT_EQ(wire.closed, !c.connectFailure) << c.name;
  }
}

TEST(HttpClient, ReturnsAnAnswerSentBeforeTheServerStoppedReading) {
  Wire wire;
  // The write fails as operation 0, but the reads after it still deliver the answer. The client
  // must prefer that answer to the write error; with nothing to read, the "write reset, no answer"
  // case above reports the error instead.
  Script script{"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n",
                7,
                {},
                false,
                0,
                {ErrorKind::Io, "write: connection reset by peer"}};
  Result<HttpResponse> response = httpRequest(importRequest(), scripted(wire, script)).response;
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response.value().status, 413);
}

TEST(HttpClient, DeadlineEndsAServerThatNeverStopsSending) {
  Wire wire;
  // The repeat is a complete chunk of one byte, 6 bytes in all, and fits in a piece of 64. The
  // body stays well formed and never reaches its last chunk, so the client cannot stop on a
  // framing error.
  Script script{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 64, "1\r\n.\r\n"};
  HttpRequest request = importRequest();
  request.timeout = std::chrono::milliseconds(100);
  TimePoint start = Clock::now();
  Result<HttpResponse> response = httpRequest(request, scripted(wire, script)).response;
  ASSERT_FALSE(response.ok());
  // The stream never reports a timeout here, since it always has data. The error has to come from
  // the client's own look at the clock between reads.
  EXPECT_EQ(response.error().kind, ErrorKind::Timeout) << response.error().text;
  EXPECT_NE(response.error().text.find("timeout"), std::string::npos) << response.error().text;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpClient, StopFromAnotherThreadEndsAWaitingRequest) {
  Wire wire;
  std::stop_source stop;
  // Declared after wire and stop, so it is joined before they are destroyed.
  std::jthread stopper([&] {
    std::unique_lock lock(wire.mutex);
    // Waits until the read is blocked, so the stop arrives in the middle of a request and not
    // before it. The predicate also covers a read that began waiting before this thread got here.
    wire.changed.wait(lock, [&] { return wire.waiting; });
    // request_stop() runs registered callbacks on this thread. One that closes the stream needs
    // wire.mutex, so holding it here would deadlock.
    lock.unlock();
    stop.request_stop();
  });
  HttpRequest request = importRequest();
  // Well above the 5 s limit below, so that a request ended by its deadline cannot pass for one
  // that was stopped.
  request.timeout = std::chrono::seconds(30);
  request.stop = stop.get_token();
  TimePoint start = Clock::now();
  Result<HttpResponse> response =
      httpRequest(request, scripted(wire, Script{"", 7, {}, true})).response;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::Closed);
  // The stream itself reports "use of closed connection", also of kind Closed. Only the text shows
  // that the client named the cancellation as the cause.
  EXPECT_EQ(response.error().text, "Post \"http://127.0.0.1:1/xml\": request cancelled");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpClient, StoppedBeforeItStartsConnectsNowhere) {
  std::stop_source stop;
  // The token is already stopped when the request begins, so the client has to look at it before
  // it calls the connector.
  stop.request_stop();
  HttpRequest request = importRequest();
  request.stop = stop.get_token();
  bool connected = false;
  HttpConnector connect = [&](const Url&, const TlsSettings&,
                              TimePoint) -> Result<std::unique_ptr<Stream>> {
    connected = true;
    return Error{ErrorKind::Other, "unexpected"};
  };
  Result<HttpResponse> response = httpRequest(request, connect).response;
  ASSERT_FALSE(response.ok());
  // The same kind as for a stop during a read, so callers can treat both alike. The connector's
  // Other would show here if it had been called.
  EXPECT_EQ(response.error().kind, ErrorKind::Closed);
  EXPECT_FALSE(connected);
}

}  // namespace
}  // namespace torvak
