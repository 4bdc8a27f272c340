/*
 * Wraps the platform's protectBytes and unprotectBytes in a text form, marker plus base64, that
 * settings can hold. The marker alone decides how a stored key is read.
 */
#include "settings/key_protection.h"

#include "common/base64.h"

namespace torvak {

Result<std::string> protectAPIKey(std::string_view plainKey) {
  if (!keyProtectionAvailable()) return std::string(plainKey);
  Result<std::string> blob = protectBytes(plainKey);
  if (!blob) return blob.error();
  return std::string(kProtectedKeyMarker) + base64Encode(blob.value());
}

Result<std::string> unprotectAPIKey(std::string_view storedKey) {
  if (!storedKey.starts_with(kProtectedKeyMarker)) return std::string(storedKey);
  // Only the part after the marker is base64: "dpapi:AQID" gives the bytes 1, 2, 3.
  std::optional<std::string> blob = base64Decode(storedKey.substr(kProtectedKeyMarker.size()));
  if (!blob) return Error{ErrorKind::Parse, "protected API key is not valid base64"};
  return unprotectBytes(*blob);
}

}  // namespace torvak
