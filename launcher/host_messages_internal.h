// Host window message internals that only the tests reach besides host_messages.cpp.
#pragma once

#include <cstdint>

// The record text key,total,sent (numbers in decimal) as a new text from malloc, or null when
// memory runs out.
[[nodiscard]] char* FormatProgressRecord(const char* key, std::uint32_t total, std::uint32_t sent);
