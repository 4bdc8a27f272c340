/*
 * Drives the mServer client over real connections to a simulator process and checks both ends: the
 * result handed back to the caller and the request that reached the server. The fixture takes the
 * simulator's ports and credentials from the environment, and a test builds its configuration from
 * them. A mode written into the document picks the simulator's answer. Where the bytes on the wire
 * matter, the test then asks the simulator over plain HTTP for what it recorded.
 */
#include "bridge/mserver_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/environment.h"
#include "link/outcome_texts.h"
#include "net/http_client.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

// The mServer simulator of tests/peers/peer_mserver.py.
class MServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = getEnvironmentVariable("TORVAK_PEER_MSERVER");
    auto ca = getEnvironmentVariable("TORVAK_PEER_TLS_CA_PEM");
    // The skip leaves SetUp at once, so the lines below dereference only variables that are set,
    // and the test body does not run with an empty `sim`.
    if (!peer || !ca) GTEST_SKIP() << "no mServer simulator (run beside the peers)";
    sim = nlohmann::json::parse(*peer);
    options.tls.extraRootsPem.push_back(*ca);
  }

  // Both ports belong to one simulator and take the same user and password, so a test can repeat
  // itself over http and https by changing the flag alone.
  MServerConfig mserver(bool https = false) {
    return {"127.0.0.1", sim[https ? "httpsPort" : "httpPort"].get<int64_t>(),
            sim["user"].get<std::string>(), sim["password"].get<std::string>(), https};
  }

  // What the simulator received, the last request whose body holds `marker`.
  nlohmann::json received(const std::string& server, const std::string& marker) {
    HttpRequest request;
    request.url = sim["records"];
    Result<HttpResponse> response = httpRequest(request).response;
    if (!response.ok()) return nullptr;
    nlohmann::json all = nlohmann::json::parse(response.value().body)[server];
    // Newest first: the records may still hold a request with the same marker from an earlier
    // send, and the one just made is wanted.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if ((*it)["body"].get<std::string>().find(marker) != std::string::npos) return *it;
    }
    return nullptr;
  }

  nlohmann::json sim;
  MServerOptions options;
};

// Compares names exactly, upper and lower case included, and takes the first match. The odd
// fallback keeps a missing header apart from one sent with an empty value.
std::string headerOf(const nlohmann::json& request, const std::string& name) {
  for (const auto& header : request["headers"]) {
    if (header[0].get<std::string>() == name) return header[1];
  }
  return "<absent>";
}

TEST_F(MServerTest, ImportsACzechDocumentInWindows1250) {
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dat:dataPack id=\"czech-1\">Žluťoučký kůň "
      "úpěl ďábelské ódy – €</dat:dataPack>";
  for (bool https : {false, true}) {
    MServerResult result = SendToMServer(mserver(https), document, options);
    EXPECT_TRUE(result.Success) << result.Error;
    EXPECT_FALSE(result.DocumentNumber.empty());
    EXPECT_FALSE(result.PohodaID.empty());
    EXPECT_EQ(result.Message, "Dokument úspěšně importován jako " + result.DocumentNumber);

    nlohmann::json request = received(https ? "https" : "http", "czech-1");
    ASSERT_FALSE(request.is_null());
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/xml");
    EXPECT_EQ(headerOf(request, "Content-Type"), "text/xml");
    EXPECT_EQ(headerOf(request, "Accept"), "text/xml");
    EXPECT_EQ(headerOf(request, "STW-Application"), "TORVAK OCR");
    EXPECT_EQ(headerOf(request, "STW-Authorization"), "Basic QWRtaW46aGVzbG8=");  // Admin:heslo
    // Latin-1 text stands for the raw bytes: č is 0xE8, – is 0x96, € is 0x80 in Windows-1250.
    std::string body = request["body"];
    // The document went in declaring UTF-8. The declaration has to change together with the bytes,
    // or the receiver would decode Windows-1250 text as UTF-8.
    EXPECT_TRUE(body.starts_with("<?xml version=\"1.0\" encoding=\"Windows-1250\"?>")) << body;
    // The recorded body is JSON text, so a raw byte 0xE8 comes back as U+00E8, which is C3 A8 in
    // UTF-8. Had the letter been sent unconverted as C4 8D, the record would hold C3 84 C2 8D and
    // this search would fail.
    EXPECT_NE(body.find("\xc3\xa8"), std::string::npos) << "one byte 0xE8 for the letter c-caron";
    EXPECT_NE(body.find("\xc2\x96 \xc2\x80"), std::string::npos) << "en dash 0x96 and euro 0x80";
  }
}

TEST_F(MServerTest, ReportsEveryKindOfAnswer) {
  struct Case {
    const char* mode;
    bool success;
    std::string error;
    // 0 is expected where the XML decided the outcome and where time ran out first. A number shows
    // for a refusing status, and for "cut", where 200 had been read before the answer broke off.
    int64_t httpStatus;
  } cases[] = {
      {"warning-0", false, "Import se nezdařil", 0},
      {"warning-1", true, "", 0},
      {"item-error", false, "Položka AD001: chybí <inv:partnerIdentity>\noprav & pošli znovu", 0},
      {"item-error-note-first", false,
       "Položka AD001: chybí <inv:partnerIdentity>\noprav & pošli znovu", 0},
      {"pack-error", false, "Doklad s tímto číslem již existuje.", 0},
      {"pack-refused", false, "Uživatel není oprávněn importovat XML soubory.", 0},
      {"status-401", false, "Neplatné přihlašovací údaje do Pohody", 401},
      {"status-403", false, "Uživatel nemá právo na import do této účetní jednotky", 403},
      {"status-500", false, "HTTP chyba 500", 500},
      {"empty-200", false, "Import se nezdařil", 0},
      // The document went out and no whole answer came: POHODA may hold it all the same.
      {"cut", false, "Chyba čtení odpovědi. " + std::string(kMaybeImportedSentence), 200},
      {"slow", false,
       "Spojení vypršelo - zkontrolujte síťové nastavení. " + std::string(kMaybeImportedSentence),
       0},
  };
  // A copy, so that just the "slow" case gets the short limit and the others keep the fixture's
  // options.
  MServerOptions impatient = options;
  impatient.importTimeout = 1500ms;  // the simulator's slow answer takes 3 s
  for (const Case& c : cases) {
    MServerResult result =
        SendToMServer(mserver(), std::string("<a><!-- sim:") + c.mode + " --></a>",
                      std::string_view(c.mode) == "slow" ? impatient : options);
    EXPECT_EQ(result.Success, c.success) << c.mode;
    EXPECT_EQ(result.Error, c.error) << c.mode;
    EXPECT_EQ(result.HTTPStatus, c.httpStatus) << c.mode;
  }
  // Read whole, then the connection reset without a word.
  MServerResult dropped = SendToMServer(mserver(), "<a><!-- sim:drop --></a>", options);
  EXPECT_FALSE(dropped.Success);
  // Only the ending is compared. What counts is that the user hears the document may have been
  // imported, however the reset itself is worded.
  EXPECT_TRUE(dropped.Error.ends_with(". " + std::string(kMaybeImportedSentence))) << dropped.Error;
  MServerConfig wrongPassword = mserver();
  wrongPassword.Password = "jiné heslo";
  // This document names no mode, so the answer comes from the credentials alone. The text is the
  // one expected for "status-401".
  EXPECT_EQ(SendToMServer(wrongPassword, "<a/>", options).Error,
            "Neplatné přihlašovací údaje do Pohody");
}

TEST_F(MServerTest, RefusesWhatItCannotSendSafely) {
  struct Case {
    std::string host;
    int64_t port;
    std::string xml;
    // A prefix, because the rows for hosts and ports leave the detail after the colon open.
    std::string errorStart;
  } cases[] = {
      {"127.0.0.1", 5336, "ø", "Chyba konverze: encoding: rune not supported by encoding."},
      {"my host", 5336, "<a/>", "Chyba vytváření požadavku: "},
      {"example.com/x?", 5336, "<a/>", "Chyba vytváření požadavku: "},
      {"a@b", 5336, "<a/>", "Chyba vytváření požadavku: "},
      {"", 5336, "<a/>", "Chyba vytváření požadavku: "},
      {"127.0.0.1", 0, "<a/>", "Chyba vytváření požadavku: "},
      {"127.0.0.1", -1, "<a/>", "Chyba vytváření požadavku: "},
      {"127.0.0.1", 65536, "<a/>", "Chyba vytváření požadavku: "},
  };
  for (const Case& c : cases) {
    MServerConfig target{c.host, c.port, "u", "p", false};
    MServerResult imported = SendToMServer(target, c.xml, options);
    EXPECT_FALSE(imported.Success) << c.host;
    EXPECT_TRUE(imported.Error.starts_with(c.errorStart)) << c.host << ": " << imported.Error;
    // The row with "ø" fails because Windows-1250 has no such letter. A status test sends no
    // document, so only the rows whose host or port is at fault are repeated with it.
    if (c.xml == "<a/>") {
      MServerResult tested = TestMServerConnection(target, options);
      EXPECT_TRUE(tested.Error.starts_with(c.errorStart)) << c.host << ": " << tested.Error;
    }
  }
  // The error is compared whole: no connection was made, so the sentence about a possible import
  // must not follow it.
  MServerConfig refused{"127.0.0.1", sim["closedPort"].get<int64_t>(), "u", "p", false};
  EXPECT_EQ(SendToMServer(refused, "<a/>", options).Error,
            "mServer není spuštěný nebo je nedostupný");
  // Nothing went out before the TLS handshake ran out of time: a plain failure.
  MServerConfig silent{"127.0.0.1", sim["silentPort"].get<int64_t>(), "u", "p", true};
  MServerOptions impatient = options;
  // The limit has to cover the handshake as well. The text expected below is that of the "slow"
  // case without its second sentence.
  impatient.importTimeout = 300ms;
  EXPECT_EQ(SendToMServer(silent, "<a/>", impatient).Error,
            "Spojení vypršelo - zkontrolujte síťové nastavení");
  EXPECT_EQ(TestMServerConnection(refused, options).Error,
            "mServer není spuštěný nebo je nedostupný");
}

// Asks for the status over both transports, then looks at what the plain one carried: a GET
// without body, user or application name.
TEST_F(MServerTest, StatusTestNamesTheServerAndSendsNoCredentials) {
  for (bool https : {false, true}) {
    MServerResult result = TestMServerConnection(mserver(https), options);
    EXPECT_TRUE(result.Success) << result.Error;
    // "Response from POHODA mServer</message>": from POHODA up to the next tag.
    EXPECT_EQ(result.Server, "POHODA mServer");
    EXPECT_EQ(result.Status, "running");
    EXPECT_EQ(result.Error, "");
  }
  HttpRequest records;
  records.url = sim["records"];
  nlohmann::json all = nlohmann::json::parse(httpRequest(records).response.value().body)["http"];
  nlohmann::json status;
  for (const auto& request : all) {
    // Each match overwrites the one before, so the last /status request in the http list is the
    // one examined.
    if (request["path"] == "/status") status = request;
  }
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status["method"], "GET");
  EXPECT_EQ(headerOf(status, "STW-Authorization"), "<absent>");
  EXPECT_EQ(headerOf(status, "STW-Application"), "<absent>");
  EXPECT_EQ(status["body"], "");
}

}  // namespace
}  // namespace torvak
