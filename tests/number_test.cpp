// Doubles narrowed to integers: truncation toward zero, clamping at the ends of the range, NaN.
#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(NumberTest, TruncatesTowardZeroAndClampsAtTheEndsOfTheRange) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::int64_t expected;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {4294967296.5, 4294967296},                    // beyond 32 bits: kept whole
      {9007199254740993.0, 9007199254740992},        // the double nearest is what counts
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, INT64_MAX},            // 2^63: first value past the range
      {1e300, INT64_MAX},
      {kInf, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},  // -2^63 is in range
      {-1e300, INT64_MIN},
      {-kInf, INT64_MIN},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Tarvo_Number_TruncateToInt64(c.value), c.expected) << c.value;
}

}  // namespace
