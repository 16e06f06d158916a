/*
 * Checks that appendRFC3339Local writes a quoted timestamp in the current zone, switching the
 * process through three zones and ending in UTC.
 */
#include "collector/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace corvane::collector {
namespace {

std::string stamp(std::chrono::system_clock::time_point t) {
  std::string s;
  appendRFC3339Local(s, t);
  return s;
}

TEST(RecordTimestamp, TimestampsInLocalTimeWithTrimmedFraction) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1700000000));  // 22:13:20 UTC
  struct Case {
    // The sign counts westward: "EST+05" turns 22:13:25 UTC into 17:13:25-05:00.
    const char* tz;
    system_clock::time_point t;
    // Includes the quotes, which the helper writes itself.
    const char* want;
  };
  // Each case uses a distinct second: conversions are cached per second.
  const Case cases[] = {
      {"UTC", base, "\"2023-11-14T22:13:20Z\""},
      {"UTC", base + seconds(1) + milliseconds(250), "\"2023-11-14T22:13:21.25Z\""},
      {"UTC", base + seconds(2) + nanoseconds(1), "\"2023-11-14T22:13:22.000000001Z\""},
      {"UTC", base + seconds(3) + nanoseconds(123456789), "\"2023-11-14T22:13:23.123456789Z\""},
      {"IST-05:30", base + seconds(4), "\"2023-11-15T03:43:24+05:30\""},
      {"EST+05", base + seconds(5) + microseconds(10), "\"2023-11-14T17:13:25.00001-05:00\""},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Must follow setenv and precede stamp, or the conversion could still use the previous row's
    // zone.
    tzset();
    EXPECT_EQ(stamp(c.t), c.want) << c.tz;
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace corvane::collector
