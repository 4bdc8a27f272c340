/*
 * Reports that there is no protection, so protectAPIKey returns keys plain without calling
 * protectBytes, while unprotectAPIKey fails for a key that carries the marker.
 */
#include "settings/key_protection.h"

namespace torvak {

bool keyProtectionAvailable() {
  return false;
}

Result<std::string> protectBytes(std::string_view) {
  return Error{ErrorKind::Other, "key protection is not available on this system"};
}

Result<std::string> unprotectBytes(std::string_view) {
  return Error{ErrorKind::Other, "key protection is not available on this system"};
}

}  // namespace torvak
