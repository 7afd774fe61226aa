// Bytes for upload tests: every byte value, the same for the same seed on every run.
#pragma once

#include <cstddef>
#include <string>

// count bytes from a Mersenne twister started at seed.
std::string RandomBytes(std::size_t count, unsigned seed = 12345);
// count letters and digits, the same for the same seed: a text file without repeats that a
// service can quote back in a JSON text as it is.
std::string RandomText(std::size_t count, unsigned seed = 12345);
