// Text joins: each returns a new NUL-terminated text from malloc that the caller frees, or null
// when it can't be allocated (callers treat that as a failure).
#pragma once

// first followed by second.
[[nodiscard]] char* Tarvo_Text_Join(const char* first, const char* second);
// first followed by each further text up to the first null argument; first must not be null.
[[nodiscard]] char* Tarvo_Text_JoinList(const char* first, ...);
