// TLS streams (OpenSSL natively, SChannel under Wine) against the Python peers of
// tests/peers/peer_tls.py, whose certificates come from the test CA of tests/peers/test_ca.py.
#include "net/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/environment.h"
#include "common/event.h"
#include "net/tcp.h"
#include "peer_address.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

using testing::peer;
using testing::PeerAddress;
using testing::readExactly;

// Trusts the test CA, which the system does not.
TlsSettings trustingTestCa() {
  TlsSettings settings;
  if (auto pem = getEnvironmentVariable("TORVAK_PEER_TLS_CA_PEM")) {
    settings.extraRootsPem.push_back(*pem);
  }
  return settings;
}

Result<std::unique_ptr<Stream>> dialTls(const PeerAddress& address, std::string_view hostName,
                                        const TlsSettings& settings, TimePoint deadline,
                                        TlsPeerReport* report = nullptr) {
  Result<std::unique_ptr<Stream>> tcp = connectTcp(address.host, address.port, deadline);
  if (!tcp) return tcp.error();
  return startTls(std::move(tcp).value(), hostName, settings, deadline, report);
}

// The stream, or a failure of the test (and null) when it cannot be made.
std::unique_ptr<Stream> dialOrFail(const PeerAddress& address, std::string_view hostName) {
  Result<std::unique_ptr<Stream>> stream =
      dialTls(address, hostName, trustingTestCa(), deadlineAfter(10s));
  EXPECT_TRUE(stream.ok()) << hostName << ": " << stream.error().text;
  return stream.ok() ? std::move(stream).value() : nullptr;
}

double secondsSince(TimePoint start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class TlsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getEnvironmentVariable("TORVAK_PEER_TLS_CA_PEM")) GTEST_SKIP() << "no TLS peers";
  }
  static PeerAddress at(const char* variable) { return peer(variable).value(); }
};

// A megabyte each way, written on one thread while another reads: records of every size, and
// a reader and a writer inside the TLS stream at once. The certificate names localhost,
// 127.0.0.1 and ::1, so both a name and an address must pass; TLS 1.3 (where the system
// offers it) brings session tickets after the handshake.
TEST_F(TlsPeers, GoodCertificateCarriesAMegabyteBothWays) {
  struct Case {
    const char* peer;
    std::string_view hostName;
  } cases[] = {{"TORVAK_PEER_TLS_GOOD", "localhost"},
               {"TORVAK_PEER_TLS_GOOD", "127.0.0.1"},
               {"TORVAK_PEER_TLS_GOOD_TLS12", "localhost"}};
  for (auto [peerVariable, hostName] : cases) {
    std::unique_ptr<Stream> stream = dialOrFail(at(peerVariable), hostName);
    ASSERT_TRUE(stream);
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 977);
    std::thread writer([&] {
      Status written = stream->write(sent, deadlineAfter(30s));
      EXPECT_TRUE(written.ok()) << written.error().text;
    });
    std::string received = readExactly(*stream, sent.size(), deadlineAfter(30s));
    writer.join();
    EXPECT_TRUE(received == sent) << peerVariable << " as " << hostName;
  }
}

TEST_F(TlsPeers, RefusesCertificatesThatDoNotVerify) {
  struct Case {
    const char* peer;
    std::string hostName;
    bool trustTestCa;
    std::string text;
  } cases[] = {
      {"TORVAK_PEER_TLS_EXPIRED", "localhost", true, "tls: certificate has expired"},
      {"TORVAK_PEER_TLS_WRONG_HOST", "localhost", true,
       "tls: certificate is not valid for host localhost"},
      {"TORVAK_PEER_TLS_GOOD", "127.0.0.2", true,
       "tls: certificate is not valid for host 127.0.0.2"},
      {"TORVAK_PEER_TLS_UNTRUSTED", "localhost", true,
       "tls: certificate signed by unknown authority"},
      {"TORVAK_PEER_TLS_GOOD", "localhost", false, "tls: certificate signed by unknown authority"},
  };
  for (const Case& c : cases) {
    TlsSettings settings = c.trustTestCa ? trustingTestCa() : TlsSettings{};
    Result<std::unique_ptr<Stream>> stream =
        dialTls(at(c.peer), c.hostName, settings, deadlineAfter(10s));
    ASSERT_FALSE(stream.ok()) << c.peer << " as " << c.hostName;
    EXPECT_EQ(stream.error().kind, ErrorKind::Tls) << c.peer;
    EXPECT_EQ(stream.error().text, c.text) << c.peer << " as " << c.hostName;
  }
}

// The report shows the same texts on both TLS back-ends, and the certificate also when it is
// refused: that is when a person needs to see it.
TEST_F(TlsPeers, ReportShowsTheCertificateWhetherOrNotItVerifies) {
  using Verification = TlsPeerReport::Verification;
  const std::string testCa = "CN=TORVAK Test CA, O=TORVAK tests";
  struct Case {
    const char* peer;
    std::string protocol;  // empty: TLS 1.2 or 1.3, as the system offers
    std::string subject;
    std::string issuer;
    std::string notAfter;  // empty: ten years from the test run, any time of day
    Verification verification;
    std::string failure;
  } cases[] = {
      {"TORVAK_PEER_TLS_GOOD", "", "CN=localhost", testCa, "", Verification::Passed, ""},
      {"TORVAK_PEER_TLS_GOOD_TLS12", "TLS 1.2", "CN=localhost", testCa, "", Verification::Passed,
       ""},
      {"TORVAK_PEER_TLS_WRONG_HOST", "", "CN=wrong-host.invalid", testCa, "", Verification::Failed,
       "tls: certificate is not valid for host localhost"},
      {"TORVAK_PEER_TLS_EXPIRED", "", "CN=localhost", testCa, "2020-01-31 00:00:00 UTC",
       Verification::Failed, "tls: certificate has expired"},
      {"TORVAK_PEER_TLS_UNTRUSTED", "", "CN=localhost, O=Nobody", "CN=localhost, O=Nobody", "",
       Verification::Failed, "tls: certificate signed by unknown authority"},
  };
  for (const Case& c : cases) {
    TlsPeerReport report;
    Result<std::unique_ptr<Stream>> stream =
        dialTls(at(c.peer), "localhost", trustingTestCa(), deadlineAfter(10s), &report);
    EXPECT_EQ(stream.ok(), c.verification == Verification::Passed) << c.peer;
    if (c.protocol.empty()) {
      EXPECT_TRUE(report.protocol == "TLS 1.2" || report.protocol == "TLS 1.3")
          << c.peer << ": " << report.protocol;
    } else {
      EXPECT_EQ(report.protocol, c.protocol) << c.peer;
    }
    ASSERT_TRUE(report.certificate) << c.peer;
    EXPECT_EQ(report.certificate->subject, c.subject) << c.peer;
    EXPECT_EQ(report.certificate->issuer, c.issuer) << c.peer;
    EXPECT_EQ(report.verification, c.verification) << c.peer;
    EXPECT_EQ(report.verificationFailure, c.failure) << c.peer;
    const std::string& notAfter = report.certificate->notAfter;
    if (c.notAfter.empty()) {
      EXPECT_TRUE(notAfter.size() == 23 && notAfter.ends_with(" UTC") && notAfter[4] == '-')
          << c.peer << ": " << notAfter;
    } else {
      EXPECT_EQ(notAfter, c.notAfter) << c.peer;
    }
  }
}

// A server that never speaks TLS leaves nothing to report.
TEST_F(TlsPeers, ReportStaysEmptyWithoutAServerHello) {
  auto bye = peer("TORVAK_PEER_TCP_BYE");
  if (!bye) GTEST_SKIP() << "no bye peer";
  TlsPeerReport report;
  Result<std::unique_ptr<Stream>> stream =
      dialTls(*bye, "localhost", trustingTestCa(), deadlineAfter(10s), &report);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(report.protocol, "");
  EXPECT_FALSE(report.certificate);
  EXPECT_EQ(report.verification, TlsPeerReport::Verification::NotReached);
}

TEST_F(TlsPeers, RefusesExtraRootsThatAreNotCertificates) {
  TlsSettings settings;
  settings.extraRootsPem.push_back("-----BEGIN CERTIFICATE-----\nnot base64\n");
  Result<std::unique_ptr<Stream>> stream =
      dialTls(at("TORVAK_PEER_TLS_GOOD"), "localhost", settings, deadlineAfter(10s));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind, ErrorKind::Tls) << stream.error().text;
}

TEST_F(TlsPeers, CloseNotifyReadsAsEndOfStream) {
  std::unique_ptr<Stream> stream = dialOrFail(at("TORVAK_PEER_TLS_CLOSE_NOTIFY"), "localhost");
  ASSERT_TRUE(stream);
  EXPECT_EQ(readExactly(*stream, 3, deadlineAfter(10s)), "bye");
  char buffer[100];
  for (int i = 0; i < 2; ++i) {  // and stays ended
    Result<std::size_t> got = stream->read(buffer, deadlineAfter(10s));
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value(), 0u);
  }
}

// An end inside a record is a cut, not an end: the data may have been truncated on purpose.
TEST_F(TlsPeers, TransportEndingInsideARecordFails) {
  std::unique_ptr<Stream> stream = dialOrFail(at("TORVAK_PEER_TLS_CUT"), "localhost");
  ASSERT_TRUE(stream);
  char buffer[2000];
  Result<std::size_t> got = stream->read(buffer, deadlineAfter(10s));
  ASSERT_FALSE(got.ok()) << "read " << got.value() << " bytes";
  EXPECT_EQ(got.error().kind, ErrorKind::Tls);
  EXPECT_EQ(got.error().text, "tls: the connection ended inside a record");
}

TEST_F(TlsPeers, HandshakeDeadlinePassesWhenTheServerNeverAnswers) {
  auto silent = peer("TORVAK_PEER_TCP_SILENT");
  if (!silent) GTEST_SKIP() << "no silent peer";
  TimePoint start = Clock::now();
  Result<std::unique_ptr<Stream>> stream =
      dialTls(*silent, "localhost", trustingTestCa(), deadlineAfter(300ms));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind, ErrorKind::Timeout) << stream.error().text;
  EXPECT_NE(stream.error().text.find("timeout"), std::string::npos) << stream.error().text;
  EXPECT_GE(secondsSince(start), 0.29);
  EXPECT_LT(secondsSince(start), 5.0);
}

// close() from another thread ends a read that waits without a deadline: without it the read
// would wait for ever.
TEST_F(TlsPeers, CloseUnblocksAReaderAtOnce) {
  PeerAddress good = at("TORVAK_PEER_TLS_GOOD");
  Result<std::unique_ptr<Stream>> tcp = connectTcp(good.host, good.port, deadlineAfter(10s));
  ASSERT_TRUE(tcp.ok()) << tcp.error().text;
  Stream* transport = tcp.value().get();  // owned by the TLS stream from here on
  Result<std::unique_ptr<Stream>> tls =
      startTls(std::move(tcp).value(), "localhost", trustingTestCa(), deadlineAfter(10s));
  ASSERT_TRUE(tls.ok()) << tls.error().text;
  std::unique_ptr<Stream> stream = std::move(tls).value();
  std::atomic<testing::SystemThreadId> readerId{0};
  Event ended;
  std::optional<Error> failure;
  std::thread reader([&] {
    char buffer[100];
    readerId = testing::currentSystemThreadId();
    Result<std::size_t> got = stream->read(buffer, kNoDeadline);  // the peer only echoes
    if (!got) failure = got.error();
    ended.set();
  });
  while (readerId == 0) std::this_thread::yield();
  EXPECT_TRUE(testing::waitUntilBlocked(readerId)) << "the read never blocked";
  EXPECT_FALSE(ended.isSet());
  stream->close();
  // Only a guard against a hang: a read that close() left waiting is let go by the transport's
  // own close.
  if (!ended.waitUntil(deadlineAfter(30s))) {
    ADD_FAILURE() << "the read still waits after close()";
    transport->close();
  }
  reader.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ErrorKind::Closed) << failure->text;
  Status written = stream->write("late", deadlineAfter(1s));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::Closed) << written.error().text;
}

}  // namespace
}  // namespace torvak
