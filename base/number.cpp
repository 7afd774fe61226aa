#include "base/number.h"

#include <cmath>

std::int64_t Tarvo_Number_TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is the first double beyond INT64_MAX; -2^63 is INT64_MIN itself.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}
