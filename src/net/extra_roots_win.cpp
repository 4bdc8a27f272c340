/*
 * Turns PEM texts into the extra roots a server's chain may end in. fromPem decodes each
 * certificate block into der_ and then adds every entry to store_, so the two hold the same
 * certificates in two forms: the store serves the search for issuers, the DER bytes serve the
 * comparison in contains. A single bad text or block fails the whole call, and no partly filled
 * ExtraRoots is returned.
 */
#include <string>
#include <string_view>

#include "common/base64.h"
#include "net/cert_verify_win.h"

namespace torvak {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

Error invalidRoot(std::string_view why) {
  return Error{ErrorKind::Tls, "tls: invalid extra root certificate: " + std::string(why)};
}

std::string withoutSpace(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// Appends the DER form of every certificate block of `pem`.
Status decodePem(std::string_view pem, std::vector<std::string>& ders) {
  // Text around the blocks is skipped, but a text without a block is an error.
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
  if (roots.der_.empty()) return roots;
  roots.store_.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!roots.store_) return invalidRoot("no memory store");
  for (const std::string& der : roots.der_) {
    auto* bytes = reinterpret_cast<const BYTE*>(der.data());
    if (!CertAddEncodedCertificateToStore(roots.store_.get(), X509_ASN_ENCODING, bytes,
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      return invalidRoot("not an X.509 certificate");
    }
  }
  return roots;
}

// Compares whole encodings, so a reissued root with the same name and key does not match. With no
// extra roots the list is empty and the answer is false.
bool ExtraRoots::contains(PCCERT_CONTEXT cert) const {
  std::string_view encoded(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  for (const std::string& der : der_) {
    if (der == encoded) return true;
  }
  return false;
}

}  // namespace torvak
