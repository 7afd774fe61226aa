// Bytes for upload tests: every byte value, the same for the same seed on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// count bytes from a Mersenne twister started at seed.
std::string RandomBytes(std::size_t count, unsigned seed = 12345);
// count letters and digits, the same for the same seed: a text file without repeats that a
// service can quote back in a JSON text as it is.
std::string RandomText(std::size_t count, unsigned seed = 12345);
// size bytes that exercise the multipart encoding: every byte value from a small generator started
// at seed, with CR LF and dashes (a boundary's first bytes) and a NUL in the middle.
std::string SampleBytes(std::size_t size, std::uint32_t seed = 7);
