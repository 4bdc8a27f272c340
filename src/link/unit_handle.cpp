/*
 * Hashes a fixed prefix plus the key and spells the first eight digest bytes in hex.
 */
#include "link/unit_handle.h"

#include "net/sha1.h"

namespace torvak {

std::string unitHandle(std::string_view apiKey) {
  static constexpr char kHex[] = "0123456789abcdef";
  Sha1Digest digest = sha1("TORVAK unit handle\n" + std::string(apiKey));
  std::string handle;
  for (std::size_t i = 0; i < 8; ++i) {
    // High nibble first, so a byte 0x3F becomes "3f".
    handle.push_back(kHex[digest[i] >> 4]);
    handle.push_back(kHex[digest[i] & 0xF]);
  }
  return handle;
}

}  // namespace torvak
