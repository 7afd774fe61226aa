// URL-safe Base64: a table-driven encoder and a lenient decoder.
//
// The encoder writes the base64url alphabet with "=" padding and no line breaks. The decoder
// reads both alphabets, skips foreign bytes, drops an incomplete final group and stops after the
// first group that ends in pads. Both work in two passes (size query, then fill), run over the
// input once and allocate nothing.
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xFF;

// One entry per byte value: the six-bit value of an alphabet character of either alphabet
// ("-" and "+" are 62, "_" and "/" are 63), kInvalid for everything else, "=" included.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t value = 0; value < 64; ++value) {
    table[static_cast<unsigned char>(kAlphabet[value])] = value;
  }
  table['+'] = 62;
  table['/'] = 63;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

std::uint32_t Tarvo_Base64_Encode(const void* input, std::uint32_t length, char* output,
                                  std::uint32_t capacity, int* outError) {
  *outError = 0;
  // Every started group of three bytes becomes four characters. Computed in 64 bits: past about
  // 3 GiB of input the size no longer fits the 32-bit count, and no capacity can hold it.
  const std::uint64_t size = (static_cast<std::uint64_t>(length) + 2) / 3 * 4;
  if (size > UINT32_MAX) {
    *outError = 1;
    return 0;
  }
  if (output == nullptr) return static_cast<std::uint32_t>(size);
  if (capacity < size) {
    *outError = 1;
    return 0;
  }
  const auto* in = static_cast<const unsigned char*>(input);
  char* out = output;
  std::uint32_t left = length;
  for (; left >= 3; left -= 3, in += 3) {
    *out++ = kAlphabet[in[0] >> 2];
    *out++ = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
    *out++ = kAlphabet[((in[1] & 15) << 2) | (in[2] >> 6)];
    *out++ = kAlphabet[in[2] & 63];
  }
  if (left > 0) {
    // The last one or two bytes, completed with zero bytes; the characters that carry only the
    // completion become pads.
    const unsigned b0 = in[0];
    const unsigned b1 = left == 2 ? in[1] : 0;
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = left == 2 ? kAlphabet[(b1 & 15) << 2] : kPad;
    *out++ = kPad;
  }
  return static_cast<std::uint32_t>(size);
}

std::uint32_t Tarvo_Base64_Decode(const char* input, std::uint32_t length, void* output,
                                  std::uint32_t capacity, int* outError) {
  *outError = 0;
  // Three bytes for every started group of four characters, skipped ones included.
  const auto bound = static_cast<std::uint32_t>((static_cast<std::uint64_t>(length) + 3) / 4 * 3);
  if (output == nullptr) return bound;
  if (capacity < bound) {
    *outError = 1;
    return 0;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  auto* out = static_cast<unsigned char*>(output);
  unsigned group[4] = {};
  int filled = 0;
  int pads = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    const unsigned char c = in[i];
    if (c == kPad) {
      group[filled++] = 0;
      ++pads;
    } else if (kDecodeTable[c] != kInvalid) {
      group[filled++] = kDecodeTable[c];
      pads = 0;
    } else {
      continue;  // blanks, line breaks, control bytes, bytes >= 128, foreign punctuation
    }
    if (filled < 4) continue;
    *out++ = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
    if (pads != 2) *out++ = static_cast<unsigned char>(((group[1] & 15) << 4) | (group[2] >> 2));
    if (pads != 1 && pads != 2) *out++ = static_cast<unsigned char>(((group[2] & 3) << 6) | group[3]);
    filled = 0;
    if (pads != 0) break;  // the text ends with its first padded group
  }
  // A final group of one to three values is dropped.
  return static_cast<std::uint32_t>(out - static_cast<unsigned char*>(output));
}
