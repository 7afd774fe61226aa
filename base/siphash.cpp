// SipHash-2-4: a keyed 64-bit hash. Each 8-byte message word goes through two rounds of the
// add-rotate-xor network; the last word carries the message length in its top byte; four rounds
// finish it. The key and the message words are read little-endian on every machine, so a hash
// does not depend on the byte order of the host. Cost: about one round per 4 message bytes.
#include "base/siphash.h"

#include <cstddef>

namespace {

constexpr std::uint64_t RotateLeft(std::uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

std::uint64_t LoadLittleEndian64(const unsigned char* bytes) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
  return word;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
};

void SipRound(SipState& s) {
  s.v0 += s.v1;
  s.v1 = RotateLeft(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = RotateLeft(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = RotateLeft(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = RotateLeft(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = RotateLeft(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = RotateLeft(s.v2, 32);
}

void Compress(SipState& s, std::uint64_t word) {
  s.v3 ^= word;
  SipRound(s);
  SipRound(s);
  s.v0 ^= word;
}

}  // namespace

// seedA and seedB are the two halves of the 128-bit key (k0, k1). bytes may be null when length
// is 0.
std::uint64_t Tarvo_SipHash24(const void* bytes, std::uint32_t length, std::uint64_t seedA,
                              std::uint64_t seedB) {
  SipState s{seedA ^ 0x736f6d6570736575ull, seedB ^ 0x646f72616e646f6dull, seedA ^ 0x6c7967656e657261ull,
             seedB ^ 0x7465646279746573ull};
  const auto* in = static_cast<const unsigned char*>(bytes);
  const std::uint32_t wholeWords = length / 8;
  for (std::uint32_t i = 0; i < wholeWords; ++i)
    Compress(s, LoadLittleEndian64(in + static_cast<std::size_t>(i) * 8));

  // The last word: the 0 to 7 remaining bytes, little-endian, with length mod 256 in the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(length & 0xffu) << 56;
  const unsigned char* tail = in + static_cast<std::size_t>(wholeWords) * 8;
  for (std::uint32_t i = 0; i < (length & 7u); ++i) last |= static_cast<std::uint64_t>(tail[i]) << (8 * i);
  Compress(s, last);

  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) SipRound(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
