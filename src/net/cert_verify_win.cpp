// For dwUrlRetrievalTimeout, before wincrypt.h is first seen.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/utf.h"
#include "common/win_handles.h"
#include "net/cert_verify_win.h"
#include "net/schannel_status_win.h"

namespace torvak {

namespace {

// SECURITY_FLAG_* of the SSL policy (defined in wininet.h, which we do not otherwise need).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;
// Set when the host is an IP address, whose check namesAddress makes instead.
constexpr DWORD kIgnoreCommonName = 0x00001000;

// The chain faults that refuse a certificate whatever the policy says: Wine's SSL policy
// passes a partial chain (an issuer nobody has) as good.
constexpr DWORD kFatalTrustErrors =
    CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
    CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC |
    CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
    CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_IS_PARTIAL_CHAIN;

// Reads GetLastError(), so call it straight after the API that failed, before another call can
// overwrite the thread's last error.
Error chainError(std::string_view call) {
  return Error{ErrorKind::Tls,
               "tls: certificate verification failed: " + std::string(call) + ": " +
                   securityStatusText(static_cast<long>(HRESULT_FROM_WIN32(GetLastError())))};
}

Error certificateError(DWORD status, std::string_view host) {
  switch (status) {
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return Error{ErrorKind::Tls, "tls: certificate has expired"};
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return Error{ErrorKind::Tls, "tls: certificate is not valid for host " + std::string(host)};
    // Both mean that no accepted root was reached: the chain ends in an unknown root, or it breaks
    // off before one.
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return Error{ErrorKind::Tls, "tls: certificate signed by unknown authority"};
    default:
      return Error{ErrorKind::Tls, "tls: certificate verification failed: " +
                                       securityStatusText(static_cast<long>(status))};
  }
}

// Windows may fetch missing issuers over the network (the AIA extension): within the
// handshake's deadline, and from its cache only once that has passed.
DWORD limitRetrieval(CERT_CHAIN_PARA& para, TimePoint deadline) {
  // With 1500 ms left the timeout becomes 1500 and no flag is returned. A negative value leaves
  // the field at the zero buildChain gave it, so no limit of ours applies.
  int left = millisecondsUntil(deadline);
  if (left == 0) return CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  if (left > 0) para.dwUrlRetrievalTimeout = static_cast<DWORD>(left);
  return 0;
}

// Success means only that a chain was built, not that it is good: its faults stay in TrustStatus
// for policyStatus and trustStatus to judge.
Result<UniqueCertChain> buildChain(PCCERT_CONTEXT cert, const ExtraRoots& extraRoots,
                                   TimePoint deadline) {
  // The collection is only a place to look for issuers. An extra root gains no trust by being in
  // it, which is why verifyServerCertificate has to recognise it afterwards.
  UniqueCertStore search(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!search || !CertAddStoreToCollection(search.get(), cert->hCertStore, 0, 0)) {
    return chainError("CertAddStoreToCollection");
  }
  if (extraRoots.store() && !CertAddStoreToCollection(search.get(), extraRoots.store(), 0, 0)) {
    return chainError("CertAddStoreToCollection");
  }
  // The usage list takes non-const LPSTR, hence the writable array. It and `usages` are only
  // pointed to, so both must live until CertGetCertificateChain returns.
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  DWORD flags = limitRetrieval(para, deadline);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, search.get(), &para, flags, nullptr,
                               &chain)) {
    return chainError("CertGetCertificateChain");
  }
  return UniqueCertChain(chain);
}

// Elements run from the server's certificate upwards: with server, intermediate and root, cElement
// is 3 and the root is rgpElement[2]. In a partial chain this is just the highest certificate
// found. The pointer belongs to the chain and ends with it.
PCCERT_CONTEXT rootOf(PCCERT_CHAIN_CONTEXT chain) {
  const CERT_SIMPLE_CHAIN* last = chain->rgpChain[chain->cChain - 1];
  return last->rgpElement[last->cElement - 1]->pCertContext;
}

// The SSL policy's verdict: validity, usage and, for a host name, the name (CERT_E_*).
DWORD policyStatus(PCCERT_CHAIN_CONTEXT chain, std::string_view host, bool extraRoot, bool ipHost) {
  // Must outlive the policy call, since pwszServerName points into it.
  std::wstring name = toWide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // An extra root lifts only the unknown-CA objection; dates, usage and name are still judged. The
  // exemption goes both here and in para.dwFlags below.
  ssl.fdwChecks = (extraRoot ? kIgnoreUnknownCa : 0) | (ipHost ? kIgnoreCommonName : 0);
  ssl.pwszServerName = ipHost ? nullptr : name.data();
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.dwFlags = extraRoot ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // A false return means the check itself could not run. When it did run, the verdict is in
  // dwError, where 0 is a pass.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
    return static_cast<DWORD>(HRESULT_FROM_WIN32(GetLastError()));
  }
  return status.dwError;
}

// The chain's own faults, for those the policy lets through.
DWORD trustStatus(PCCERT_CHAIN_CONTEXT chain, bool extraRoot) {
  DWORD errors = chain->TrustStatus.dwErrorStatus & kFatalTrustErrors;
  // Only the untrusted-root bit is forgiven. An extra certificate that is not self-signed leaves
  // the chain partial, so it is still refused with CERT_E_CHAINING.
  if (extraRoot) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (errors == 0) return 0;
  // Several bits can be set, and the first match names the fault. An expired chain with an unknown
  // root gives CERT_E_UNTRUSTEDROOT, but CERT_E_EXPIRED once an extra root has cleared that bit.
  // Faults without a line here, such as a cycle or bad constraints, end as TRUST_E_CERT_SIGNATURE.
  if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<DWORD>(CERT_E_CHAINING);
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (errors & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CRYPT_E_REVOKED);
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
}

// The SSL policy matches names only; an address must be among the iPAddress entries of the
// subject alternative names (RFC 6125 section 6.2.1; a CN never names an address).
bool namesAddress(PCCERT_CONTEXT cert, const std::string& address) {
  const CERT_INFO* info = cert->pCertInfo;
  PCERT_EXTENSION extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  // CRYPT_DECODE_ALLOC_FLAG makes the API allocate the result and store its address in `names`,
  // which `owner` then has to free however the loop ends.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    return false;
  }
  UniqueLocalMemory owner(names);
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS) continue;
    std::string_view bytes(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                           entry.IPAddress.cbData);
    if (bytes == address) return true;
  }
  return false;
}

}  // namespace

std::string ipLiteralBytes(std::string_view host) {
  std::string text(host);
  in6_addr v6{};
  // No text parses as both families, so the order of the two attempts does not matter. "::1" gives
  // 15 zero bytes and 01, in network order.
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  return {};
}

// Each check runs only while `status` is still 0, so the first fault found names the error: the
// policy's verdict, then the chain's own faults, then the address.
Status verifyServerCertificate(PCCERT_CONTEXT serverCert, std::string_view host,
                               const ExtraRoots& extraRoots, TimePoint deadline) {
  auto chain = buildChain(serverCert, extraRoots, deadline);
  if (!chain) return chain.error();
  PCCERT_CHAIN_CONTEXT built = chain.value().get();
  bool extraRoot = extraRoots.contains(rootOf(built));
  std::string address = ipLiteralBytes(host);
  DWORD status = policyStatus(built, host, extraRoot, !address.empty());
  if (status == 0) status = trustStatus(built, extraRoot);
  if (status == 0 && !address.empty() && !namesAddress(serverCert, address)) {
    status = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
  }
  if (status != 0) return certificateError(status, host);
  return {};
}

// The server's certificate and connection as a person reads them, in the same form as the
// OpenSSL client gives: the self-test shows the same lines on every platform.
namespace {

// SP_PROT_TLS1_3_CLIENT, which older SDK headers lack.
constexpr DWORD kTls13Client = 0x00002000;

// CN first, ", " between parts and no quotes, as OpenSSL prints RFC 4514 order.
std::string nameText(CERT_NAME_BLOB& name) {
  const DWORD type =
      CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
  // The first call only measures, in characters with the terminating NUL: "CN=a" gives 5, and an
  // empty name 1, which is shown as "?".
  DWORD size = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
  if (size <= 1) return "?";
  std::wstring text(size, L'\0');
  size = CertNameToStrW(X509_ASN_ENCODING, &name, type, text.data(), size);
  text.resize(size > 0 ? size - 1 : 0);  // without the terminating NUL
  return fromWide(text);
}

// FILETIME holds UTC here, so nothing is converted to local time. The text takes 23 characters for
// a four-digit year, within the 32 of the buffer.
std::string timeText(const FILETIME& time) {
  SYSTEMTIME parts{};
  if (!FileTimeToSystemTime(&time, &parts)) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", parts.wYear, parts.wMonth,
                parts.wDay, parts.wHour, parts.wMinute, parts.wSecond);
  return text;
}

}  // namespace

TlsCertificateInfo describeCertificate(PCCERT_CONTEXT cert) {
  CERT_INFO* info = cert->pCertInfo;
  return {nameText(info->Subject), nameText(info->Issuer), timeText(info->NotAfter)};
}

// Tests single bits, and the first match wins. A value with none of these bits is shown as a
// number: 0x20 gives "0x20".
std::string protocolText(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_2_CLIENT) return "TLS 1.2";
  if (protocol & kTls13Client) return "TLS 1.3";
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLS 1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLS 1.0";
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(protocol));
  return text;
}

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

Error invalidRoot(std::string_view why) {
  return Error{ErrorKind::Tls, "tls: invalid extra root certificate: " + std::string(why)};
}

// PEM breaks its base64 into lines, and base64Decode is to get one unbroken run. Other stray
// characters are kept and left for it to judge.
std::string withoutSpace(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// Appends the DER form of every certificate block of `pem`.
Status decodePem(std::string_view pem, std::vector<std::string>& ders) {
  std::size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return invalidRoot("no PEM certificate");
  while (begin != std::string_view::npos) {
    std::size_t body = begin + kBegin.size();
    std::size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos) return invalidRoot("unterminated PEM block");
    auto der = base64Decode(withoutSpace(pem.substr(body, end - body)));
    if (!der || der->empty()) return invalidRoot("bad base64");
    ders.push_back(std::move(*der));
    begin = pem.find(kBegin, end + kEnd.size());
  }
  return {};
}

}  // namespace

Result<ExtraRoots> ExtraRoots::fromPem(const std::vector<std::string>& pems) {
  ExtraRoots roots;
  for (const std::string& pem : pems) {
    if (Status decoded = decodePem(pem, roots.der_); !decoded) return decoded.error();
  }
  // Reached only with no PEM texts at all, since decodePem appends at least one certificate or
  // fails. store_ then stays null and buildChain skips it.
  if (roots.der_.empty()) return roots;
  roots.store_.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!roots.store_) return invalidRoot("no memory store");
  for (const std::string& der : roots.der_) {
    auto* bytes = reinterpret_cast<const BYTE*>(der.data());
    // Also parses the bytes, so valid base64 that is no certificate is refused here.
    // CERT_STORE_ADD_USE_EXISTING lets the same root be given twice without an error.
    if (!CertAddEncodedCertificateToStore(roots.store_.get(), X509_ASN_ENCODING, bytes,
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      return invalidRoot("not an X.509 certificate");
    }
  }
  return roots;
}

bool ExtraRoots::contains(PCCERT_CONTEXT cert) const {
  std::string_view encoded(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  for (const std::string& der : der_) {
    if (der == encoded) return true;
  }
  return false;
}

}  // namespace torvak
