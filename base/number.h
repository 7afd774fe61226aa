// Numbers that arrive as doubles (libcurl's progress counts, a region answer's "ttl") narrowed to
// integers the same way everywhere.
#pragma once

#include <cstdint>

// value truncated toward zero. A value outside the signed 64-bit range is clamped to the nearer
// end of the range; NaN gives 0. Callers that want fewer bits take the low bits of the result.
std::int64_t Tarvo_Number_TruncateToInt64(double value);
