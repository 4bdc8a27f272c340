/*
 * Computes a SHA-1 digest in one call and keeps nothing between calls. Whole 64-byte blocks are
 * compressed straight from the input; what remains is padded in a local buffer and compressed into
 * the same five-word state, which is then written out as big-endian bytes.
 */
#include "net/sha1.h"

#include <cstdint>

namespace torvak {

namespace {

uint32_t rotl(uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

uint32_t loadBigEndian(const unsigned char* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

// FIPS 180-4 6.1.2: one 64-byte block into the state.
void compress(std::array<uint32_t, 5>& state, const unsigned char* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = loadBigEndian(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6;
    }
    uint32_t next = rotl(a, 5) + f + e + k + w[t];
    // The order matters: each word takes its neighbour's old value before that is overwritten, and
    // next was computed from all of them first.
    e = d, d = c, c = rotl(b, 30), b = a, a = next;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
  std::array<uint32_t, 5> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t whole = bytes.size() / 64 * 64;
  for (std::size_t i = 0; i < whole; i += 64) compress(state, data + i);

  // The tail, a 1 bit, zeros, and the length in bits as a 64-bit big-endian number (5.1.1).
  unsigned char tail[128] = {};
  std::size_t left = bytes.size() - whole;
  for (std::size_t i = 0; i < left; ++i) tail[i] = data[whole + i];
  tail[left] = 0x80;
  // The 0x80 byte and the length take 9 bytes after the tail: 55 leftover bytes fill one block
  // exactly (55 + 9 = 64), 56 need a second. Empty input still compresses one block.
  std::size_t tailSize = left < 56 ? 64 : 128;
  uint64_t bits = uint64_t{bytes.size()} * 8;
  for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t i = 0; i < tailSize; i += 64) compress(state, tail + i);

  Sha1Digest digest;
  for (std::size_t i = 0; i < 20; ++i) {
    // For example, byte 5 is state[1] >> 16, cut to its low 8 bits.
    digest[i] = static_cast<unsigned char>(state[i / 4] >> (24 - 8 * (i % 4)));
  }
  return digest;
}

}  // namespace torvak
