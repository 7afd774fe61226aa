// SipHash-2-4 with a 128-bit key made of seedA (first 8 bytes) and seedB (last 8 bytes), each
// laid out little-endian.
#pragma once

#include <cstdint>

std::uint64_t Tarvo_SipHash24(const void* bytes, std::uint32_t length, std::uint64_t seedA,
                              std::uint64_t seedB);
