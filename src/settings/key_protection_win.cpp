/*
 * Protects and restores bytes with DPAPI under the current user's account. Input is lent to the
 * call through blobOf; output is copied, wiped and freed by takeBlob.
 */
#include "settings/key_protection.h"

#include <windows.h>

#include <dpapi.h>

#include "common/system_error.h"
#include "common/win_handles.h"

namespace torvak {

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  // DATA_BLOB has no const pointer, hence the cast. The blob only borrows the bytes, which must
  // outlive its use.
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

// Takes the output blob, which DPAPI allocated with LocalAlloc.
std::string takeBlob(DATA_BLOB& blob) {
  // Frees the memory on every way out, even if the copy below throws.
  UniqueLocalMemory owner(blob.pbData);
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  // After unprotectBytes this memory holds the plain key, so it is wiped before it is freed.
  SecureZeroMemory(blob.pbData, blob.cbData);
  return bytes;
}

}  // namespace

bool keyProtectionAvailable() {
  return true;
}

Result<std::string> protectBytes(std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  // With CRYPTPROTECT_UI_FORBIDDEN the call fails rather than showing a prompt.
  if (!CryptProtectData(&in, L"TORVAK Agent API key", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return lastSystemError("CryptProtectData");
  }
  return takeBlob(out);
}

Result<std::string> unprotectBytes(std::string_view protectedBytes) {
  DATA_BLOB in = blobOf(protectedBytes);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return lastSystemError("CryptUnprotectData");
  }
  return takeBlob(out);
}

}  // namespace torvak
