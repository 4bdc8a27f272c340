// The server's certificate and connection as a person reads them, in the same form as the
// OpenSSL client gives: the self-test shows the same lines on every platform.
#include <cstdio>
#include <string>

#include "common/utf.h"
#include "net/cert_verify_win.h"

namespace torvak {

namespace {

// SP_PROT_TLS1_3_CLIENT, which older SDK headers lack.
constexpr DWORD kTls13Client = 0x00002000;

// CN first, ", " between parts and no quotes, as OpenSSL prints RFC 4514 order.
std::string nameText(CERT_NAME_BLOB& name) {
  const DWORD type =
      CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
  DWORD size = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
  if (size <= 1) return "?";
  std::wstring text(size, L'\0');
  size = CertNameToStrW(X509_ASN_ENCODING, &name, type, text.data(), size);
  text.resize(size > 0 ? size - 1 : 0);  // without the terminating NUL
  return fromWide(text);
}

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

std::string protocolText(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_2_CLIENT) return "TLS 1.2";
  if (protocol & kTls13Client) return "TLS 1.3";
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLS 1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLS 1.0";
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(protocol));
  return text;
}

}  // namespace torvak
