// SCH_CREDENTIALS and its TLS_PARAMETERS are declared only with SCHANNEL_USE_BLACKLISTS, and
// need UNICODE_STRING, before schannel.h is first seen.
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>

#include <subauth.h>

#include <string>

#include "common/utf.h"
#include "net/cert_verify_win.h"
#include "net/schannel_session_win.h"
#include "net/schannel_status_win.h"

namespace torvak {

namespace {

// The server's certificate is checked by us: Wine ignores SCH_CRED_AUTO_CRED_VALIDATION, and
// our checks give the same answers everywhere. No client certificate is ever offered.
constexpr DWORD kCredentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
constexpr DWORD kProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;

constexpr ULONG kRequestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

SECURITY_STATUS acquire(void* authData, UniqueCredentials& out) {
  SspiHandle handle;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, authData, nullptr, nullptr, &handle.value, nullptr);
  if (status == SEC_E_OK) out.reset(handle);
  return status;
}

// Windows 10 1809 and later (and Wine) take SCH_CREDENTIALS, the only form that can offer
// TLS 1.3; earlier systems refuse it.
SECURITY_STATUS acquireModern(UniqueCredentials& out) {
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = ~kProtocols;
  SCH_CREDENTIALS credentials{};
  credentials.dwVersion = SCH_CREDENTIALS_VERSION;
  credentials.dwFlags = kCredentialFlags;
  credentials.cTlsParameters = 1;
  credentials.pTlsParameters = &parameters;
  return acquire(&credentials, out);
}

SECURITY_STATUS acquireLegacy(UniqueCredentials& out) {
  SCHANNEL_CRED credentials{};
  credentials.dwVersion = SCHANNEL_CRED_VERSION;
  credentials.dwFlags = kCredentialFlags;
  credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  return acquire(&credentials, out);
}

}  // namespace

Result<SchannelSession> newSchannelSession(std::string_view host) {
  SchannelSession session;
  if (acquireModern(session.credentials) != SEC_E_OK) {
    SECURITY_STATUS status = acquireLegacy(session.credentials);
    if (status != SEC_E_OK) {
      return Error{ErrorKind::Tls, "tls: handshake failed: AcquireCredentialsHandle: " +
                                       securityStatusText(status)};
    }
  }
  // SNI carries names only (RFC 6066 section 3).
  if (ipLiteralBytes(host).empty()) session.targetName = toWide(host);
  session.requestFlags = kRequestFlags;
  return session;
}

}  // namespace torvak
