#include "net/tls_openssl_posix.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "common/mutex.h"

namespace torvak {

namespace {

// A memory BIO of our own until it is handed to a connection.
using UniqueBio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// A certificate read from PEM text; a store that takes it keeps a reference of its own.
struct CertificateTraits {
  using Type = X509*;
  static Type invalid() { return nullptr; }
  static void close(Type certificate) { X509_free(certificate); }
};
using UniqueCertificate = UniqueHandle<CertificateTraits>;

Error tlsError(std::string text) {
  return Error{ErrorKind::Tls, std::move(text)};
}

bool isIpLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Adds every certificate of `pem` to `store`; false when it holds none or a broken one.
bool addRoots(X509_STORE* store, const std::string& pem) {
  UniqueBio input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!input) return false;
  int added = 0;
  while (UniqueCertificate certificate{PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, certificate.get()) != 1) return false;
    ++added;
  }
  // Reading ends with "no start line" at the end of the text; anything else is a fault.
  unsigned long last = ERR_peek_last_error();
  bool cleanEnd = ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return added > 0 && cleanEnd;
}

bool setHost(SSL* ssl, const std::string& host) {
  if (isIpLiteral(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

Error certificateError(long verifyResult, std::string_view hostName) {
  switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return tlsError("tls: certificate has expired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return tlsError("tls: certificate is not yet valid");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return tlsError("tls: certificate is not valid for host " + std::string(hostName));
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return tlsError("tls: certificate signed by unknown authority");
    default:
      return tlsError(std::string("tls: certificate verification failed: ") +
                      X509_verify_cert_error_string(verifyResult));
  }
}

Result<UniqueSslContext> newClientContext(const TlsSettings& settings) {
  UniqueSslContext context(SSL_CTX_new(TLS_client_method()));
  if (!context) return tlsError("tls: handshake failed: " + takeOpenSslError());
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // A renegotiation could change the server's certificate after we checked it.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1) ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  for (const std::string& pem : settings.extraRootsPem) {
    if (!addRoots(store, pem)) {
      return tlsError("tls: invalid extra root certificate: not a PEM certificate");
    }
  }
  return context;
}

// RFC 4514 order (the most specific part first) with ", " between parts, and UTF-8 left as it
// is rather than escaped, so that a Czech organisation name reads as it is written.
constexpr unsigned long kNameFlags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) |
                                     XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | XN_FLAG_FN_SN;

std::string nameText(const X509_NAME* name) {
  UniqueBio out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || X509_NAME_print_ex(out.get(), name, 0, kNameFlags) < 0) return "?";
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string timeText(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string protocolText(const SSL* ssl) {
  switch (SSL_version(ssl)) {
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_3_VERSION:
      return "TLS 1.3";
    default:
      return SSL_get_version(ssl);
  }
}

// Once the handshake has succeeded, the verified certificate; before, or after a failed
// verification, the first of the chain the server sent, which is its own.
X509* serverCertificate(const SSL* ssl) {
  if (X509* verified = SSL_get0_peer_certificate(ssl)) return verified;
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  return sent != nullptr && sk_X509_num(sent) > 0 ? sk_X509_value(sent, 0) : nullptr;
}

}  // namespace

void describePeer(SSL* ssl, TlsPeerReport& report) {
  X509* certificate = serverCertificate(ssl);
  if (certificate == nullptr) return;  // the server's hello and certificate have not come
  report.protocol = protocolText(ssl);
  report.certificate = TlsCertificateInfo{nameText(X509_get_subject_name(certificate)),
                                          nameText(X509_get_issuer_name(certificate)),
                                          timeText(X509_get0_notAfter(certificate))};
}

Result<SSL_CTX*> sharedClientContext(const TlsSettings& settings) {
  // Never freed: OpenSSL cleans up after itself at exit, and a context freed after that
  // would crash. Reachable through the pointer, so no leak to the sanitizers either.
  static auto* contexts = new std::map<std::vector<std::string>, UniqueSslContext>();
  static Mutex mutex;
  MutexLock lock(mutex);
  auto found = contexts->find(settings.extraRootsPem);
  if (found != contexts->end()) return found->second.get();
  Result<UniqueSslContext> made = newClientContext(settings);
  if (!made) return made.error();
  SSL_CTX* context = made.value().get();
  contexts->emplace(settings.extraRootsPem, std::move(made).value());
  return context;
}

Result<UniqueSsl> newClientConnection(SSL_CTX* context, std::string_view hostName, BIO** incoming,
                                      BIO** outgoing) {
  UniqueSsl ssl(SSL_new(context));
  if (!ssl) return tlsError("tls: handshake failed: " + takeOpenSslError());
  if (!setHost(ssl.get(), std::string(hostName))) {
    ERR_clear_error();
    return tlsError("tls: invalid host name " + std::string(hostName));
  }
  UniqueBio in(BIO_new(BIO_s_mem()), BIO_free);
  UniqueBio out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return tlsError("tls: handshake failed: out of memory");
  // An empty input asks for more rather than ending the stream: we feed it what the
  // transport gives.
  BIO_set_mem_eof_return(in.get(), -1);
  *incoming = in.get();
  *outgoing = out.get();
  SSL_set_bio(ssl.get(), in.release(), out.release());  // the connection owns both now
  return ssl;
}

Error handshakeError(SSL* ssl, int sslError, std::string_view hostName) {
  long verifyResult = SSL_get_verify_result(ssl);
  if (verifyResult != X509_V_OK) {
    ERR_clear_error();
    return certificateError(verifyResult, hostName);
  }
  if (sslError == SSL_ERROR_SSL) return tlsError("tls: handshake failed: " + takeOpenSslError());
  ERR_clear_error();
  return tlsError("tls: handshake failed: error " + std::to_string(sslError));
}

std::string takeOpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace torvak
