/*
 * Runs a real control server on a Unix socket in a temporary folder and checks it from the
 * client's side. The fixture's handler records the caller, then wraps the echoed text as a done
 * answer. Most requests go through ask and askControl, while connectTo and exchange use the socket
 * directly. Handlers run outside the test's own thread, so callers_ is touched only under mu_.
 * Tests that need another handler reset server_ before they call start, because both servers use
 * the same path.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/posix_handles.h"
#include "control/control_channel.h"
#include "control/control_protocol.h"
#include "test_support.h"

namespace torvak {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);  // a guard against a hang, never reached

// A connection of a raw client, for what askControl never sends.
UniqueFd connectTo(const std::string& path) {
  // Sequenced packets keep message bounds, so one send is one request and one recv takes one
  // answer.
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path: the zeroed rest of the address terminates it.
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  return socket;
}

std::string exchange(int fd, std::string_view request) {
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()))
      << std::strerror(errno);
  // A packet socket drops what one recv does not take, so the buffer has to hold the whole answer.
  std::string answer(kMaxControlMessage + 1, '\0');
  ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
  // A failed recv (-1) and a closed connection (0) both give an empty answer.
  answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return answer;
}

std::string errorOf(const std::string& answer) {
  std::optional<ControlAnswer> read = readControlAnswer(answer);
  EXPECT_TRUE(read) << answer;
  // An unreadable answer returns "ok" as well, but the expectation above has already failed the
  // test by then.
  return read && !read->ok ? read->error : std::string("ok");
}

// A server in a folder of the test's own whose handler echoes each request as its message (a
// long one as its length).
class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start([](std::string_view request) {
      return request.size() > 100 ? std::to_string(request.size()) : std::string(request);
    });
  }

  void start(std::function<std::string(std::string_view)> echo) {
    auto handler = [this, echo](std::string_view request, const CallerIdentity& caller) {
      {
        // The lock ends before echo runs, because echo may block: TwoClientsAreServedAtOnce waits
        // in it for a second request, which could never get past a held mu_.
        std::lock_guard lock(mu_);
        callers_.push_back(caller);
      }
      return writeDoneAnswer(echo(request));
    };
    Result<std::unique_ptr<ControlServer>> started =
        startControlServer(handler, {.address = path_, .maxConnections = 4});
    ASSERT_TRUE(started) << started.error().text;
    server_ = std::move(started).value();
  }

  std::string ask(std::string_view request) {
    Result<std::string> answer = askControl(request, kPatience, path_);
    EXPECT_TRUE(answer) << answer.error().text;
    return answer ? answer.value() : std::string();
  }

  // The order of these members matters. path_ is built from dir_, and server_ comes last so that
  // it is destroyed first, while the mutex and list its handler uses, and the folder of its
  // socket, still exist.
  testing::TempDir dir_;
  std::string path_ = dir_.file("control.sock");
  std::mutex mu_;
  std::vector<CallerIdentity> callers_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlChannelTest, AnswersEachRequestAndKnowsTheCaller) {
  std::optional<ControlAnswer> answer = readControlAnswer(ask(R"({"type":"status"})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, R"({"type":"status"})");

  std::lock_guard lock(mu_);
  ASSERT_EQ(callers_.size(), 1u);
  EXPECT_TRUE(callers_[0].administrator) << "the agent's own user";
  // The client runs in this very process, so the caller the server sees has the test's own process
  // and user ids.
  EXPECT_EQ(callers_[0].processId, static_cast<unsigned long>(::getpid()));
  EXPECT_EQ(callers_[0].user, "uid " + std::to_string(::geteuid()));

  struct stat info {};
  // lstat does not follow a symbolic link, so the path itself must be the socket, and mode 0600
  // gives access to its owner alone.
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ControlChannelTest, OversizedMessageIsRefusedAndTheConnectionGoesOn) {
  UniqueFd client = connectTo(path_);
  EXPECT_EQ(errorOf(exchange(client.get(), std::string(kMaxControlMessage + 1, 'x'))), "too_large");
  EXPECT_EQ(errorOf(exchange(client.get(), std::string(kMaxControlMessage * 2, '{'))), "too_large");
  // The same connection carries the next request, and one exactly at the limit reaches the
  // handler whole.
  std::string atLimit(kMaxControlMessage, 'y');
  EXPECT_EQ(readControlAnswer(exchange(client.get(), atLimit))->message,
            std::to_string(kMaxControlMessage));
  // An empty message is a message (the handler refuses it), not the end of the connection.
  EXPECT_EQ(errorOf(exchange(client.get(), "")), "ok");
  EXPECT_EQ(errorOf(exchange(client.get(), "last")), "ok");
  std::lock_guard lock(mu_);
  // Five messages were sent, but the two oversized ones are answered without the handler: only the
  // one at the limit, the empty one and "last" are recorded.
  EXPECT_EQ(callers_.size(), 3u);
}

TEST_F(ControlChannelTest, TwoClientsAreServedAtOnce) {
  // Each request waits in the handler until both have arrived: served one after the other, the
  // first would wait for ever (here: until the guard's limit, and say so).
  server_.reset();
  // The handler holds references to these locals while server_ outlives them. Both answers must
  // therefore be read before the test returns.
  std::mutex mu;
  std::condition_variable arrived;
  int inside = 0;
  start([&](std::string_view request) {
    std::unique_lock lock(mu);
    ++inside;
    arrived.notify_all();
    // Waiting releases the lock, which lets the other request in. The first finds inside at 1 and
    // waits; the second raises it to 2 and wakes it, so both answer "met".
    bool met = arrived.wait_for(lock, kPatience, [&] { return inside == 2; });
    return std::string(met ? "met" : "alone") + ":" + std::string(request);
  });
  auto first = std::async(std::launch::async, [this] { return ask("one"); });
  auto second = std::async(std::launch::async, [this] { return ask("two"); });
  EXPECT_EQ(readControlAnswer(first.get())->message, "met:one");
  EXPECT_EQ(readControlAnswer(second.get())->message, "met:two");
}

TEST_F(ControlChannelTest, ClientGoneBeforeItsAnswerLeavesTheServerServing) {
  server_.reset();
  std::promise<void> clientGone;
  std::shared_future<void> gone = clientGone.get_future().share();
  std::promise<void> answered;
  start([&](std::string_view request) {
    // Only this request waits, so "next" is answered at once. It may be sent just once, as a
    // promise cannot be set twice.
    if (request == "leaving") {
      gone.wait();
      answered.set_value();  // the answer goes to a closed connection
    }
    return std::string(request);
  });
  {
    UniqueFd client = connectTo(path_);
    ASSERT_EQ(::send(client.get(), "leaving", 7, MSG_NOSIGNAL), 7);
  }
  // The block above has closed the client. Releasing the handler any earlier could let its answer
  // reach a connection that is still open.
  clientGone.set_value();
  answered.get_future().wait();
  // A client that connects and says nothing before it goes.
  { UniqueFd silent = connectTo(path_); }
  EXPECT_EQ(readControlAnswer(ask("next"))->message, "next");
}

TEST_F(ControlChannelTest, StaleSocketIsReplacedAndAnythingElseIsLeft) {
  // An agent that died leaves its socket file; nothing listens on it.
  server_.reset();
  {
    UniqueFd dead(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    // bind creates the file, and closing the descriptor at the end of the block does not remove
    // it, which leaves the stale socket this test needs.
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  Result<std::string> nobody = askControl("{}", kPatience, path_);
  ASSERT_FALSE(nobody);
  // A socket file without a listener counts as no agent at all, not as a failed exchange.
  EXPECT_EQ(nobody.error().kind, ErrorKind::NotFound) << nobody.error().text;

  start([](std::string_view request) { return std::string(request); });
  EXPECT_EQ(readControlAnswer(ask("again"))->message, "again");
  server_.reset();

  std::string file = dir_.file("not-a-socket");
  testing::writeFile(file, "kept");
  EXPECT_FALSE(startControlServer([](std::string_view, const CallerIdentity&) { return ""; },
                                  {.address = file}));
  // Refusing to start is not enough: the file must also keep its content, neither removed nor
  // emptied.
  EXPECT_EQ(testing::readFile(file), "kept");
}

TEST(ControlChannelAddress, RuntimeFolderElseAFolderOfTheUsersOwnUnderTmp) {
  testing::TempDir runtime;
  {
    testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    EXPECT_EQ(defaultControlAddress(), runtime.path() + "/torvak-agent.sock");
  }
  std::string own = "/tmp/torvak-agent-" + std::to_string(::geteuid()) + "/control.sock";
  {
    testing::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(defaultControlAddress(), own);
  }
  {
    // A variable that names a folder which does not exist is treated like one that is not set.
    testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.file("missing"));
    EXPECT_EQ(defaultControlAddress(), own);
  }
}

}  // namespace
}  // namespace torvak
