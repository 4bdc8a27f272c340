/*
 * Compares sha1() with known digests written as lower-case hex. The inputs vary in length around
 * the block and padding boundaries, and one of them holds each byte value once.
 */
#include "net/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace torvak {
namespace {

std::string hex(const Sha1Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Taking each byte as unsigned keeps both table indexes within 0 to 15; the high half goes
  // first, so 0xda becomes "da".
  for (unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

TEST(Sha1, MatchesKnownDigests) {
  // FIPS 180 examples, then lengths around the padding boundaries (55/56 bytes fit or spill
  // the length into a second block; 64 is a whole block).
  const std::pair<std::string, std::string> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [input, digest] : cases) {
    // Prints the length instead of the input, which is a million bytes long in the last case.
    EXPECT_EQ(hex(sha1(input)), digest) << "length " << input.size();
  }
}

TEST(Sha1, HashesBytesAboveAscii) {
  std::string bytes;
  // The string starts with a NUL and has 128 bytes above ASCII, so a hash that stopped at NUL or
  // sign-extended a byte into its neighbours would give another digest.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(hex(sha1(bytes)), "4916d6bdb7f78e6803698cab32d1586ea457dfc8");
}

}  // namespace
}  // namespace torvak
