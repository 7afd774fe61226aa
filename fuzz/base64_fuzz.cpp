// Fuzz target: the lenient URL-safe Base64 decoder, checked against a direct model of its rules,
// and the encoder, checked by a round trip through the decoder.
//
// The model walks the input the plain way: both alphabets, "=" as a zero with a pad count, every
// other byte skipped, a group of four written as one to three bytes by its pads, decoding ending
// after a padded group, a final short group dropped. Both routines write into blocks with guard
// bytes behind the capacity they are given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/base64.h"

namespace {

constexpr unsigned char kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 16;

int ValueOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

std::vector<unsigned char> ModelDecode(const unsigned char* in, std::size_t length) {
  std::vector<unsigned char> out;
  int group[4];
  int filled = 0;
  int pads = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (in[i] == '=') {
      group[filled++] = 0;
      ++pads;
    } else {
      const int value = ValueOf(in[i]);
      if (value < 0) continue;
      group[filled++] = value;
      pads = 0;
    }
    if (filled < 4) continue;
    out.push_back(static_cast<unsigned char>(group[0] << 2 | group[1] >> 4));
    if (pads != 2) out.push_back(static_cast<unsigned char>((group[1] & 15) << 4 | group[2] >> 2));
    if (pads != 1 && pads != 2) out.push_back(static_cast<unsigned char>((group[2] & 3) << 6 | group[3]));
    filled = 0;
    if (pads != 0) break;
  }
  return out;
}

bool GuardIntact(const std::vector<unsigned char>& block, std::size_t from) {
  for (std::size_t i = from; i < block.size(); ++i) {
    if (block[i] != kGuard) return false;
  }
  return true;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto length = static_cast<std::uint32_t>(size);
  const char* text = reinterpret_cast<const char*>(data);

  // Decoder: the bound, the short-capacity refusal, and the bytes against the model.
  int error = 7;
  const std::uint32_t bound = Tarvo_Base64_Decode(text, length, nullptr, 0, &error);
  Check(error == 0);
  Check(bound == 3 * ((length + 3) / 4));
  std::vector<unsigned char> out(bound + kGuardBytes, kGuard);
  if (bound > 0) {
    error = 0;
    Check(Tarvo_Base64_Decode(text, length, out.data(), bound - 1, &error) == 0);
    Check(error == 1);
    Check(GuardIntact(out, 0));
  }
  error = 7;
  const std::uint32_t written = Tarvo_Base64_Decode(text, length, out.data(), bound, &error);
  Check(error == 0);
  Check(GuardIntact(out, bound));
  const std::vector<unsigned char> expected = ModelDecode(data, size);
  Check(written == expected.size());
  Check(expected.empty() || std::memcmp(out.data(), expected.data(), expected.size()) == 0);

  // Encoder: the size, the alphabet, and the decoder giving the input back.
  const std::uint32_t encodedSize = Tarvo_Base64_Encode(data, length, nullptr, 0, &error);
  Check(error == 0 && encodedSize == (length + 2) / 3 * 4);
  std::vector<unsigned char> encoded(encodedSize + kGuardBytes, kGuard);
  if (encodedSize > 0) {
    Check(Tarvo_Base64_Encode(data, length, reinterpret_cast<char*>(encoded.data()), encodedSize - 1,
                              &error) == 0);
    Check(error == 1 && GuardIntact(encoded, 0));
  }
  Check(Tarvo_Base64_Encode(data, length, reinterpret_cast<char*>(encoded.data()), encodedSize, &error) ==
        encodedSize);
  Check(error == 0 && GuardIntact(encoded, encodedSize));
  for (std::uint32_t i = 0; i < encodedSize; ++i) {
    const unsigned char c = encoded[i];
    const bool padding = c == '=' && i + 2 >= encodedSize;
    Check(padding || (ValueOf(c) >= 0 && c != '+' && c != '/'));
  }
  const std::uint32_t backBound =
      Tarvo_Base64_Decode(reinterpret_cast<const char*>(encoded.data()), encodedSize, nullptr, 0, &error);
  std::vector<unsigned char> back(backBound + 1);
  const std::uint32_t backSize = Tarvo_Base64_Decode(reinterpret_cast<const char*>(encoded.data()),
                                                     encodedSize, back.data(), backBound, &error);
  Check(error == 0 && backSize == length);
  Check(length == 0 || std::memcmp(back.data(), data, length) == 0);
  return 0;
}
