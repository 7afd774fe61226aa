// SipHash-2-4 against the published reference vectors, read from the test data at run time.
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Vector file: comment lines start with '#'; line i is the tag of the message 00 01 .. (i-1) as
// its 8 output bytes in hex, in order (the 64-bit result stored little-endian).
std::vector<std::uint64_t> ReadVectors() {
  std::ifstream in(std::string(TARVO_TESTDATA_DIR) + "/siphash24_vectors.txt");
  std::vector<std::uint64_t> tags;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_EQ(line.size(), 16u) << line;
    std::uint64_t tag = 0;
    for (int byte = 7; byte >= 0; --byte)
      tag = (tag << 8) | std::stoull(line.substr(byte * 2, 2), nullptr, 16);
    tags.push_back(tag);
  }
  return tags;
}

// Key bytes 00 01 .. 0f: the first eight little-endian are seedA, the last eight seedB.
constexpr std::uint64_t kSeedA = 0x0706050403020100ull;
constexpr std::uint64_t kSeedB = 0x0f0e0d0c0b0a0908ull;

TEST(SipHashTest, MatchesTheSixtyFourReferenceVectors) {
  const std::vector<std::uint64_t> tags = ReadVectors();
  ASSERT_EQ(tags.size(), 64u);
  unsigned char message[64];
  for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
  for (std::uint32_t length = 0; length < 64; ++length) {
    EXPECT_EQ(Tarvo_SipHash24(message, length, kSeedA, kSeedB), tags[length]) << "length " << length;
  }
}

TEST(SipHashTest, ReadsUnalignedInputAndAcceptsNullForTheEmptyMessage) {
  const std::vector<std::uint64_t> tags = ReadVectors();
  ASSERT_EQ(tags.size(), 64u);
  // The same 15-byte message one byte into a buffer: the words are not 8-byte aligned.
  unsigned char buffer[1 + 15];
  for (int i = 0; i < 15; ++i) buffer[1 + i] = static_cast<unsigned char>(i);
  EXPECT_EQ(Tarvo_SipHash24(buffer + 1, 15, kSeedA, kSeedB), tags[15]);
  EXPECT_EQ(Tarvo_SipHash24(nullptr, 0, kSeedA, kSeedB), tags[0]);
}

TEST(SipHashTest, BothSeedsChangeTheHash) {
  const char text[] = "bucket-name";
  const std::uint64_t base = Tarvo_SipHash24(text, 11, kSeedA, kSeedB);
  EXPECT_NE(Tarvo_SipHash24(text, 11, kSeedB, kSeedA), base);
  EXPECT_NE(Tarvo_SipHash24(text, 11, kSeedA ^ 1, kSeedB), base);
  EXPECT_NE(Tarvo_SipHash24(text, 11, kSeedA, kSeedB ^ (1ull << 63)), base);
}

}  // namespace
