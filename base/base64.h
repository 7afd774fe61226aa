// URL-safe Base64 (RFC 4648 section 5, "=" padding) and a lenient decoder.
//
// Both routines are used in two passes: called with a null output they return the size to
// allocate (the encoded size, or the decoding bound 3 * ceil(length / 4)); called with an output
// they write into it. They clear *outError on entry and set it to 1 only when the capacity is
// below that size, returning 0 and writing nothing. Neither writes a terminating NUL.
//
// The decoder accepts both alphabets ("+" "/" and "-" "_"), skips every byte that is neither an
// alphabet character nor "=", drops an incomplete final group, accepts "=" anywhere and stops
// after the first group that ends with pads. It never reports malformed input.
#pragma once

#include <cstdint>

std::uint32_t Tarvo_Base64_Encode(const void* input, std::uint32_t length, char* output,
                                  std::uint32_t capacity, int* outError);
std::uint32_t Tarvo_Base64_Decode(const char* input, std::uint32_t length, void* output,
                                  std::uint32_t capacity, int* outError);
