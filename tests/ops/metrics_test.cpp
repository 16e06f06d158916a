#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ops/metrics.h"
#include "ops_test_util.h"

namespace corvane::ops {
namespace {

using testing::Sample;

TEST(FormatSampleValue, WritesValuesAsPrometheusDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},
      {0.01, "0.01"},    {5.12, "5.12"},
      {1024, "1024"},    {16384, "16384"},
      {20000, "20000"},  {123456, "123456"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"}, {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {inf, "+Inf"},     {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSampleValue(c.in), c.want) << "value " << c.in;
  }
}

// Each case observes into one histogram and names the series that must grow
// by one (cumulative buckets) and those that must not.
TEST(Histogram, ObservationsLandInCumulativeBuckets) {
  struct Case {
    const char* name;
    Histogram* h;
    double observe;
    std::vector<std::string> grow;
    std::vector<std::string> stay;
  } cases[] = {
      // A parse under 1 ms is observed as 0: first bucket and every one above.
      {"parse 0 ms", &M().parse_time_ms, 0,
       {"corvane_parse_time_ms_bucket{le=\"0.01\"}", "corvane_parse_time_ms_bucket{le=\"5.12\"}",
        "corvane_parse_time_ms_bucket{le=\"+Inf\"}", "corvane_parse_time_ms_count"},
       {}},
      // Exactly on a bound counts in that bucket (le is "less or equal").
      {"parse 5.12 ms", &M().parse_time_ms, 5.12,
       {"corvane_parse_time_ms_bucket{le=\"5.12\"}", "corvane_parse_time_ms_bucket{le=\"+Inf\"}"},
       {"corvane_parse_time_ms_bucket{le=\"2.56\"}"}},
      // A record lasting 20 s is beyond the last bound: only +Inf.
      {"latency 20000 ms", &M().request_latency_ms, 20000,
       {"corvane_request_latency_ms_bucket{le=\"+Inf\"}", "corvane_request_latency_ms_count"},
       {"corvane_request_latency_ms_bucket{le=\"16384\"}",
        "corvane_request_latency_ms_bucket{le=\"1\"}"}},
      {"latency 3 ms", &M().request_latency_ms, 3,
       {"corvane_request_latency_ms_bucket{le=\"4\"}",
        "corvane_request_latency_ms_bucket{le=\"16384\"}"},
       {"corvane_request_latency_ms_bucket{le=\"2\"}"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = RenderMetrics();
    c.h->Observe(c.observe);
    std::string after = RenderMetrics();
    for (const auto& s : c.grow) {
      ASSERT_TRUE(Sample(before, s).has_value()) << s;
      EXPECT_EQ(*Sample(after, s) - *Sample(before, s), 1) << s;
    }
    for (const auto& s : c.stay) {
      ASSERT_TRUE(Sample(before, s).has_value()) << s;
      EXPECT_EQ(*Sample(after, s), *Sample(before, s)) << s;
    }
  }
  std::string text = RenderMetrics();
  EXPECT_EQ(*Sample(text, "corvane_request_latency_ms_sum"), 20003);
}

TEST(CounterVec, SeriesAppearOnFirstUseWithEscapedLabelValues) {
  std::string before = RenderMetrics();
  EXPECT_EQ(before.find("corvane_records_dropped{"), std::string::npos);
  M().records_dropped.WithLabel("vo").Inc();
  M().records_dropped.WithLabel("path_prefix").Inc(2);
  M().records_dropped.WithLabel("vo").Inc();
  M().records_dropped.WithLabel("a\"b\\c\nd").Inc();
  std::string after = RenderMetrics();
  // Series in byte order of their label value, right after the family's TYPE line.
  const std::string want =
      "# TYPE corvane_records_dropped counter\n"
      "corvane_records_dropped{reason=\"a\\\"b\\\\c\\nd\"} 1\n"
      "corvane_records_dropped{reason=\"path_prefix\"} 2\n"
      "corvane_records_dropped{reason=\"vo\"} 2\n"
      "# HELP corvane_records_emitted ";
  EXPECT_NE(after.find(want), std::string::npos) << after;
}

TEST(Metrics, GaugesTakeAbsoluteValuesAndCountersAccumulate) {
  M().queue_size.Set(7);
  M().queue_size.Set(3);
  M().enrichment_queue_size.Set(1234567);
  M().messages_published.Inc(41);
  M().messages_published.Inc();
  std::string text = RenderMetrics();
  EXPECT_NE(text.find("\ncorvane_queue_size 3\n"), std::string::npos);
  EXPECT_NE(text.find("\ncorvane_enrichment_queue_size 1.234567e+06\n"), std::string::npos);
  EXPECT_NE(text.find("\ncorvane_messages_published 42\n"), std::string::npos);
}

// A scrape racing observations must still be a valid histogram: the +Inf
// bucket equals _count and buckets never decrease.
TEST(Histogram, ScrapeDuringObservationsStaysConsistent) {
  std::jthread writer([](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      M().request_latency_ms.Observe(static_cast<double>(i % 40000));
    }
  });
  for (int round = 0; round < 2000; ++round) {
    std::string text = RenderMetrics();
    double inf = *Sample(text, "corvane_request_latency_ms_bucket{le=\"+Inf\"}");
    ASSERT_EQ(inf, *Sample(text, "corvane_request_latency_ms_count"));
    EXPECT_LE(*Sample(text, "corvane_request_latency_ms_bucket{le=\"8192\"}"),
              *Sample(text, "corvane_request_latency_ms_bucket{le=\"16384\"}"));
  }
}

}  // namespace
}  // namespace corvane::ops
