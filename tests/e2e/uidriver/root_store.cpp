/*
 * Adds a certificate from a PEM file to the current user's Root store, or deletes it from there.
 * trustRoot checks the arguments, decodes the file into a certificate context, opens the store and
 * passes both to add or remove. The context stands apart from the store: add stores a copy of it,
 * and remove uses it only as a pattern to search for. Smart pointers release the context and the
 * store on every return.
 */
#include "root_store.h"

#include <windows.h>

#include <wincrypt.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "output.h"

namespace uidriver {

namespace {

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct CertFree {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// A file that cannot be opened gives an empty string, not an error of its own.
std::string readFile(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Decodes in two passes, the first only to learn the size. Null means that the text has no
// readable PEM block or that its bytes are not a certificate; the caller reports both alike.
Cert certificateFromPem(const std::string& pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return nullptr;
  }
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    return nullptr;
  }
  return Cert(CertCreateCertificateContext(X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), size));
}

bool add(HCERTSTORE store, PCCERT_CONTEXT cert) {
  // Replacing an existing entry lets the same certificate be added twice without an error.
  return CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
}

bool remove(HCERTSTORE store, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
  // CertDeleteCertificateFromStore frees the context even when it fails, so found must not go into
  // a Cert, which would free it a second time.
  return found == nullptr || CertDeleteCertificateFromStore(found);  // the call frees `found`
}

}  // namespace

int trustRoot(const std::vector<std::wstring>& args) {
  if (args.size() != 4 || (args[2] != L"add" && args[2] != L"remove")) {
    complain(L"usage: uidriver trust-root add|remove PEMFILE");
    return 2;
  }
  Cert cert = certificateFromPem(readFile(args[3]));
  if (!cert) {
    complain(L"no PEM certificate in " + args[3]);
    return 1;
  }
  // The registry part of the system store: through the whole system store Wine reports a
  // deletion as done and keeps the certificate.
  Store store(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                            L"Root"));
  if (!store) {
    complain(L"cannot open the current user's Root store: error " +
             std::to_wstring(GetLastError()));
    return 1;
  }
  // The check at the top leaves only "add" and "remove", so anything but "add" means remove here.
  bool done = args[2] == L"add" ? add(store.get(), cert.get()) : remove(store.get(), cert.get());
  if (!done) {
    complain(L"cannot " + args[2] + L" the certificate: error " + std::to_wstring(GetLastError()));
    return 1;
  }
  return 0;
}

}  // namespace uidriver
