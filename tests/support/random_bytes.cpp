/*
 * Makes repeatable test data from seeded generators, with no state kept between calls.
 */
#include "tests/support/random_bytes.h"

#include <random>

std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string RandomText(std::size_t count, unsigned seed) {
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(seed);
  std::string text(count, '\0');
  // sizeof counts the closing NUL, so 1 is taken off to leave the 62 letters and digits.
  for (char& c : text) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
  return text;
}

std::string SampleBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after a short period.
    bytes[i] = static_cast<char>(state >> 24);
  }
  // The length 8 is given because the text holds a NUL. With size 16 it covers bytes 8 to 15.
  if (size >= 16) bytes.replace(size / 2, 8, "\r\n--\r\n\0x", 8);
  return bytes;
}
