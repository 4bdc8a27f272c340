// SChannel-specific behaviour against the Python TLS peers: records and handshake messages cut
// at every size, our own address and chain checks (Wine's policy has neither), and the extra
// roots that stand in for the system's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/environment.h"
#include "net/cert_verify_win.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "peer_address.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

using testing::peer;
using testing::PeerAddress;

std::string testCaPem() {
  std::optional<std::string> path = testing::peerFilePath("TORVAK_PEER_TLS_CA");
  return path ? testing::readFile(*path).value_or("") : "";
}

// A certificate the test CA folder holds beside the CA (see tests/peers/test_ca.py).
std::string testCertPem(const std::string& kind) {
  std::optional<std::string> path = testing::peerFilePath("TORVAK_PEER_TLS_CA");
  if (!path) return "";
  std::string folder = path->substr(0, path->find_last_of("/\\") + 1);
  return testing::readFile(folder + kind + ".pem").value_or("");
}

// A transport that hands over at most `limit` bytes a read, so that every record and handshake
// message arrives cut into pieces (SEC_E_INCOMPLETE_MESSAGE, then SECBUFFER_EXTRA).
class TrickleStream final : public Stream {
 public:
  TrickleStream(std::unique_ptr<Stream> inner, std::size_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  Result<std::size_t> read(std::span<char> buffer, TimePoint deadline) override {
    return inner_->read(buffer.first(std::min(limit_, buffer.size())), deadline);
  }
  Status write(std::string_view bytes, TimePoint deadline) override {
    return inner_->write(bytes, deadline);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::size_t limit_;
};

class TlsWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer("TORVAK_PEER_TLS_GOOD")) GTEST_SKIP() << "no TLS peers";
  }

  static Result<std::unique_ptr<Stream>> connect(const char* variable, std::string_view host,
                                                 std::vector<std::string> roots,
                                                 std::size_t readLimit = 0) {
    PeerAddress address = *peer(variable);
    auto tcp = connectTcp(address.host, address.port, deadlineAfter(10s));
    if (!tcp) return tcp.error();
    std::unique_ptr<Stream> transport = std::move(tcp.value());
    if (readLimit) transport = std::make_unique<TrickleStream>(std::move(transport), readLimit);
    TlsSettings settings{std::move(roots)};
    return startTls(std::move(transport), host, settings, deadlineAfter(20s));
  }
};

std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

std::string readExactly(Stream& stream, std::size_t size) {
  std::string got;
  char buffer[5000];
  while (got.size() < size) {
    auto read = stream.read(buffer, deadlineAfter(20s));
    if (!read || read.value() == 0) break;
    got.append(buffer, read.value());
  }
  return got;
}

TEST_F(TlsWinTest, HandshakeAndRecordsArriveInPiecesOfAnySize) {
  // 40 000 bytes come back as three records at least; a piece of 16 500 ends inside the second.
  // In tiny pieces, one short record shows every cut (Wine spends a while on each read).
  for (std::size_t limit : {1u, 7u, 300u, 16500u}) {
    SCOPED_TRACE(limit);
    auto tls = connect("TORVAK_PEER_TLS_GOOD", "localhost", {testCaPem()}, limit);
    ASSERT_TRUE(tls) << tls.error().text;
    std::string payload = patterned(limit < 10 ? 300 : 40000);
    ASSERT_TRUE(tls.value()->write(payload, deadlineAfter(20s)));
    EXPECT_EQ(readExactly(*tls.value(), payload.size()), payload);
  }
}

// Wine's SSL policy matches no addresses, so the iPAddress names are checked by our own code.
TEST_F(TlsWinTest, AddressesMustBeNamedByTheCertificate) {
  struct Case {
    const char* peer;
    const char* host;
    bool accepted;
  };
  for (const Case& c :
       {Case{"TORVAK_PEER_TLS_GOOD", "127.0.0.1", true}, Case{"TORVAK_PEER_TLS_GOOD", "::1", true},
        Case{"TORVAK_PEER_TLS_GOOD", "127.0.0.2", false},
        Case{"TORVAK_PEER_TLS_GOOD", "::2", false},
        Case{"TORVAK_PEER_TLS_WRONG_HOST", "127.0.0.1", false}}) {
    SCOPED_TRACE(std::string(c.peer) + " as " + c.host);
    auto tls = connect(c.peer, c.host, {testCaPem()});
    EXPECT_EQ(tls.ok(), c.accepted);
    if (!tls.ok() && !c.accepted) {
      EXPECT_EQ(tls.error().kind, ErrorKind::Tls);
      EXPECT_EQ(tls.error().text, std::string("tls: certificate is not valid for host ") + c.host);
    }
  }
}

// An extra root is trusted only as the very root of the chain: a certificate it did not
// issue, or a chain that stops short of any root, is refused. (Wine's SSL policy passes a
// chain whose issuer is missing, so this also proves our own check of the chain.)
TEST_F(TlsWinTest, ExtraRootsTrustOnlyWhatTheyIssued) {
  struct Case {
    const char* peer;
    std::vector<std::string> roots;
    bool accepted;
  };
  std::string ca = testCaPem();
  std::string selfSigned = testCertPem("untrusted");
  ASSERT_FALSE(selfSigned.empty());
  for (const Case& c :
       {Case{"TORVAK_PEER_TLS_GOOD", {}, false}, Case{"TORVAK_PEER_TLS_GOOD", {selfSigned}, false},
        Case{"TORVAK_PEER_TLS_GOOD", {selfSigned, ca}, true},
        Case{"TORVAK_PEER_TLS_GOOD", {selfSigned + ca}, true},
        Case{"TORVAK_PEER_TLS_UNTRUSTED", {ca}, false}}) {
    SCOPED_TRACE(std::string(c.peer) + " with " + std::to_string(c.roots.size()) + " roots");
    auto tls = connect(c.peer, "localhost", c.roots);
    EXPECT_EQ(tls.ok(), c.accepted) << (tls ? "" : tls.error().text);
    if (!tls.ok() && !c.accepted) {
      EXPECT_EQ(tls.error().text, "tls: certificate signed by unknown authority");
    }
  }
}

TEST(ExtraRootsTest, RefusesWhatIsNotAPemCertificate) {
  for (const char* pem : {"", "hello", "-----BEGIN CERTIFICATE-----\nAAAA\n",
                          "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
                          // base64 of the start of a certificate only
                          "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUY29uc3RhbnQ=\n"
                          "-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(pem);
    auto roots = ExtraRoots::fromPem({pem});
    ASSERT_FALSE(roots);
    EXPECT_EQ(roots.error().kind, ErrorKind::Tls);
  }
  EXPECT_TRUE(ExtraRoots::fromPem({}));
}

// The echo peer sends our ClientHello back, which SChannel refuses as a server's answer.
TEST_F(TlsWinTest, ANonTlsPeerFailsTheHandshakeWithTheStatus) {
  if (!peer("TORVAK_PEER_TCP_ECHO")) GTEST_SKIP() << "no TCP echo peer";
  auto tls = connect("TORVAK_PEER_TCP_ECHO", "localhost", {});
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, ErrorKind::Tls);
  EXPECT_EQ(tls.error().text.rfind("tls: handshake failed: 0x8009", 0), 0u) << tls.error().text;
}

}  // namespace
}  // namespace torvak
