/*
 * Checks the exact text of durations from zero to both ends of the 64-bit nanosecond range.
 */
#include "common/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FormatDurationTest, Vectors) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  // Below a second one unit carries the fraction, so 1500us gives 1.5ms. From a minute up the
  // smaller units appear even when zero, so 2h gives 2h0m0s. The minimum has no positive
  // counterpart in int64_t, so plain negation would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {3ns, "3ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {2us, "2\xc2\xb5s"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {1ms + 1ns, "1.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {10min, "10m0s"},
      {54min + 12s, "54m12s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1min + 1ns, "1m0.000000001s"},
      {100h, "100h0m0s"},
      {-1500ms, "-1.5s"},
      {-2us, "-2\xc2\xb5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

}  // namespace
}  // namespace corvane::common
