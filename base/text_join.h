// Text joins and copies: each returns a new NUL-terminated text from malloc that the caller
// frees, or null when it can't be allocated (callers treat that as a failure).
#pragma once

#include <cstddef>
#include <cstring>

// first followed by second.
[[nodiscard]] char* Tarvo_Text_Join(const char* first, const char* second);
// first followed by each further text up to the first null argument; first must not be null.
[[nodiscard]] char* Tarvo_Text_JoinList(const char* first, ...);

// The length bytes at text (NULs among them copied like any byte), then a NUL.
[[nodiscard]] char* Tarvo_Text_Copy(const char* text, std::size_t length);
// A NUL-terminated text, copied whole; a null text gives null.
[[nodiscard]] inline char* Tarvo_Text_CopyAll(const char* text) {
  return text != nullptr ? Tarvo_Text_Copy(text, std::strlen(text)) : nullptr;
}
