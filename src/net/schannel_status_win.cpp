/*
 * Builds the text for an SSPI or certificate status that ends up in TLS error messages.
 * securityStatusText joins up to three parts: the code in hex, its symbolic name from a fixed
 * table, and the system's own description. The hex part is always there, while the other two are
 * left out when unknown, so a code without a name can still be looked up.
 */
#include "net/schannel_status_win.h"

#include <array>
#include <cstdio>
#include <utility>

#include "common/utf.h"

namespace torvak {

namespace {

// The codes an SChannel client meets; the system message alone is often vague.
constexpr std::array<std::pair<unsigned long, const char*>, 27> kNames{{
    {0x80090300, "SEC_E_INSUFFICIENT_MEMORY"},
    {0x80090301, "SEC_E_INVALID_HANDLE"},
    {0x80090302, "SEC_E_UNSUPPORTED_FUNCTION"},
    {0x80090304, "SEC_E_INTERNAL_ERROR"},
    {0x80090308, "SEC_E_INVALID_TOKEN"},
    {0x8009030C, "SEC_E_LOGON_DENIED"},
    {0x8009030D, "SEC_E_UNKNOWN_CREDENTIALS"},
    {0x8009030E, "SEC_E_NO_CREDENTIALS"},
    {0x8009030F, "SEC_E_MESSAGE_ALTERED"},
    {0x80090317, "SEC_E_CONTEXT_EXPIRED"},
    {0x80090318, "SEC_E_INCOMPLETE_MESSAGE"},
    {0x80090321, "SEC_E_BUFFER_TOO_SMALL"},
    {0x80090322, "SEC_E_WRONG_PRINCIPAL"},
    {0x80090325, "SEC_E_UNTRUSTED_ROOT"},
    {0x80090326, "SEC_E_ILLEGAL_MESSAGE"},
    {0x80090327, "SEC_E_CERT_UNKNOWN"},
    {0x80090328, "SEC_E_CERT_EXPIRED"},
    {0x80090330, "SEC_E_DECRYPT_FAILURE"},
    {0x80090331, "SEC_E_ALGORITHM_MISMATCH"},
    {0x80090349, "SEC_E_CERT_WRONG_USAGE"},
    {0x80090367, "SEC_E_APPLICATION_PROTOCOL_MISMATCH"},
    {0x800B0101, "CERT_E_EXPIRED"},
    {0x800B0109, "CERT_E_UNTRUSTEDROOT"},
    {0x800B010A, "CERT_E_CHAINING"},
    {0x800B010C, "CERT_E_REVOKED"},
    {0x800B010F, "CERT_E_CN_NO_MATCH"},
    {0x800B0110, "CERT_E_WRONG_USAGE"},
}};

// Compares the full 32-bit code and gives null for one not in the table.
const char* statusName(unsigned long code) {
  for (const auto& [value, name] : kNames) {
    if (value == code) return name;
  }
  return nullptr;
}

std::string systemMessage(unsigned long code) {
  wchar_t buffer[512];
  // Without IGNORE_INSERTS, a system text with placeholders such as %1 would look for arguments,
  // and none are passed.
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // Returns 0 if the code has no text or the text does not fit, which makes the view below empty.
  DWORD length = FormatMessageW(flags, nullptr, code, 0, buffer, 512, nullptr);
  std::string message = fromWide(std::wstring_view(buffer, length));
  // System messages normally end in a line break, which would split the error text.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

std::string securityStatusText(long status) {
  // Error statuses are negative as a long; the unsigned form matches the table.
  // SEC_E_ILLEGAL_MESSAGE, for one, starts as "0x80090326 SEC_E_ILLEGAL_MESSAGE".
  auto code = static_cast<unsigned long>(status);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", code);
  std::string text(hex);
  if (const char* name = statusName(code)) text.append(" ").append(name);
  std::string message = systemMessage(code);
  if (!message.empty()) text.append(": ").append(message);
  return text;
}

}  // namespace torvak
