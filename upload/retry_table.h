// The form upload's retry table: the result codes after which another attempt, to the next
// upload host, may succeed.
#pragma once

#include <cstdint>

// 1 exactly for the codes of the table, 0 for every other code (every other 4xx, and our own
// 9986, 9987 and 9994 among them).
int Tarvo_FormUpload_IsRetryable(std::int32_t code);
