/*
 * Checks how a memory limit is divided among the collector's queues and state entries. One table
 * feeds PlanMemory limits it can meet and compares all four capacities, then prices the resulting
 * plan with fullest to show that it fits. The other table feeds limits that are too small and
 * compares the whole error text.
 */
#include "config/memory_limit.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

constexpr int64_t kGiB = 1LL << 30;
// In the order ListenQueue, EnrichmentQueue, GStreamQueue, MaxEntries. The final 0 means no state
// bound, so under a limit it becomes the full share (314572 at 1 GiB) and is not kept as the
// smaller value.
const MemoryPlan kDefaults{262144, 1000000, 20000, 0};

// What a plan may hold at its fullest, in bytes, by the same costs.
int64_t fullest(const MemoryPlan& p, size_t shards) {
  // Shard queues cost the same per datagram as the listener's, so both counts are added before
  // pricing.
  return kMemoryFixedBytes +
         (p.ListenQueue + static_cast<int64_t>(shards) * kShardQueueDatagrams) * kQueuedDatagramBytes +
         p.EnrichmentQueue * kQueuedRecordBytes + p.GStreamQueue * kQueuedGStreamBytes +
         p.MaxEntries * kStateEntryBytes;
}

TEST(MemoryLimit, Plans) {
  struct Case {
    std::string name;
    int64_t limit;
    size_t shards;
    MemoryPlan configured;
    MemoryPlan want;
  };
  // The two 1 GiB default rows differ by 149094 - 91750 = 57344 datagrams, which is 8192 for each
  // of the 7 absent shards.
  const Case cases[] = {
      {"no limit keeps every capacity, no state bound", 0, 8, kDefaults, kDefaults},
      {"1 GiB, 8 shards: each share of the rest, the g-stream queue at its default", kGiB, 8,
       kDefaults, {91750, 117964, 20000, 314572}},
      {"1 GiB, 1 shard: the listener gets what 7 shard queues no longer take", kGiB, 1, kDefaults,
       {149094, 117964, 20000, 314572}},
      {"configured sizes below the shares are kept, a state bound below its share too", kGiB, 8,
       {1000, 2000, 300, 4000}, {1000, 2000, 300, 4000}},
      {"a state bound above its share is lowered", kGiB, 8, {1000, 2000, 300, 100000000},
       {1000, 2000, 300, 314572}},
      {"4 GiB: the listener and g-stream queues keep their defaults", 4 * kGiB, 8, kDefaults, {262144, 495452, 20000, 1321205}},
      {"the least limit of 1 shard leaves the listener its least queue", LeastMemoryLimit(1), 1,
       kDefaults, {kLeastQueue, 6912, 2304, 18432}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PlanMemory(c.limit, c.shards, c.configured);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->ListenQueue, c.want.ListenQueue);
    EXPECT_EQ(got->EnrichmentQueue, c.want.EnrichmentQueue);
    EXPECT_EQ(got->GStreamQueue, c.want.GStreamQueue);
    EXPECT_EQ(got->MaxEntries, c.want.MaxEntries);
    // A limit of 0 means unlimited, so there is no ceiling to compare with.
    if (c.limit > 0) {
      EXPECT_LE(fullest(*got, c.shards), c.limit);
      // A configured queue may itself be smaller than kLeastQueue and is then kept, hence the min.
      EXPECT_GE(got->ListenQueue, std::min(kLeastQueue, c.configured.ListenQueue));
      EXPECT_GE(got->EnrichmentQueue, 1);
      EXPECT_GE(got->GStreamQueue, 1);
      EXPECT_GE(got->MaxEntries, 1);
    }
  }
}

TEST(MemoryLimit, TooSmallSaysTheLeast) {
  struct Case {
    int64_t limit;
    size_t shards;
    std::string want;
  };
  // One byte under the least limit must fail, while Plans accepts exactly that limit. The MiB
  // figure is rounded up: 126091264 bytes is 120.25 MiB, reported as 121.
  const Case cases[] = {
      {LeastMemoryLimit(1) - 1, 1,
       "126091263 bytes is below the 126091264 bytes (121 MiB) the collector needs with 1 "
       "correlation shards: 64 MiB apart from its queues and state, and a quarter of the rest for "
       "the listener's queues; raise it or set 0 (no limit)"},
      {1, 16,
       "1 bytes is below the 912523264 bytes (871 MiB) the collector needs with 16 correlation "
       "shards: 64 MiB apart from its queues and state, and a quarter of the rest for the "
       "listener's queues; raise it or set 0 (no limit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto got = PlanMemory(c.limit, c.shards, kDefaults);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace corvane::config
