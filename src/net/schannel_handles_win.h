// Owners of the SSPI and CryptoAPI handles of the SChannel client. Only for *_win.cpp files.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// In this order: each needs the ones before it.
#include <windows.h>

#include <wincrypt.h>

#include <security.h>

#include <schannel.h>

#include "common/unique_handle.h"

namespace torvak {

// SSPI handles are two-word structs, which UniqueHandle compares as one value.
struct SspiHandle {
  SecHandle value{static_cast<ULONG_PTR>(-1), static_cast<ULONG_PTR>(-1)};
  friend bool operator==(const SspiHandle& a, const SspiHandle& b) {
    return a.value.dwLower == b.value.dwLower && a.value.dwUpper == b.value.dwUpper;
  }
};

struct CredentialsTraits {
  using Type = SspiHandle;
  static Type invalid() { return {}; }
  static void close(Type handle) { FreeCredentialsHandle(&handle.value); }
};
using UniqueCredentials = UniqueHandle<CredentialsTraits>;

struct SecurityContextTraits {
  using Type = SspiHandle;
  static Type invalid() { return {}; }
  static void close(Type handle) { DeleteSecurityContext(&handle.value); }
};
using UniqueSecurityContext = UniqueHandle<SecurityContextTraits>;

// Buffers that SSPI allocates for us (ISC_REQ_ALLOCATE_MEMORY).
struct ContextBufferTraits {
  using Type = void*;
  static Type invalid() { return nullptr; }
  static void close(Type buffer) { FreeContextBuffer(buffer); }
};
using UniqueContextBuffer = UniqueHandle<ContextBufferTraits>;

struct CertContextTraits {
  using Type = PCCERT_CONTEXT;
  static Type invalid() { return nullptr; }
  static void close(Type cert) { CertFreeCertificateContext(cert); }
};
using UniqueCertContext = UniqueHandle<CertContextTraits>;

struct CertStoreTraits {
  using Type = HCERTSTORE;
  static Type invalid() { return nullptr; }
  static void close(Type store) { CertCloseStore(store, 0); }
};
using UniqueCertStore = UniqueHandle<CertStoreTraits>;

struct CertChainTraits {
  using Type = PCCERT_CHAIN_CONTEXT;
  static Type invalid() { return nullptr; }
  static void close(Type chain) { CertFreeCertificateChain(chain); }
};
using UniqueCertChain = UniqueHandle<CertChainTraits>;

}  // namespace torvak
