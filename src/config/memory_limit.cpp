#include "config/memory_limit.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::config {

namespace {

// Shares of the limit less the fixed part, in sixteenths: the state half,
// the listener a quarter (its shards' queues included), the enrichment
// queue three sixteenths, the g-stream queue the rest.
constexpr int64_t kStateShare = 8;
constexpr int64_t kListenShare = 4;
constexpr int64_t kEnrichmentShare = 3;
constexpr int64_t kGStreamShare = 1;
static_assert(kStateShare + kListenShare + kEnrichmentShare + kGStreamShare == 16);

int64_t shardQueueBytes(size_t shards) {
  return static_cast<int64_t>(shards) * kShardQueueDatagrams * kQueuedDatagramBytes;
}

int64_t bounded(int64_t configured, int64_t derived) {
  return configured > 0 ? std::min(configured, derived) : derived;
}

}  // namespace

int64_t LeastMemoryLimit(size_t shards) {
  // The listener's share must hold the shards' queues and kLeastQueue
  // datagrams of its own; the other shares are then large enough too.
  return kMemoryFixedBytes +
         (shardQueueBytes(shards) + kLeastQueue * kQueuedDatagramBytes) * 16 / kListenShare;
}

Result<MemoryPlan> PlanMemory(int64_t limit, size_t shards, const MemoryPlan& configured) {
  if (limit == 0) return configured;
  const int64_t least = LeastMemoryLimit(shards);
  if (limit < least) {
    return Error::Format(
        "{} bytes is below the {} bytes ({} MiB) the collector needs with {} correlation shards: "
        "{} MiB apart from its queues and state, and a quarter of the rest for the listener's "
        "queues; raise it or set 0 (no limit)",
        limit, least, (least + (1 << 20) - 1) >> 20, shards, kMemoryFixedBytes >> 20);
  }
  const int64_t part = (limit - kMemoryFixedBytes) / 16;
  MemoryPlan p;
  p.ListenQueue = bounded(configured.ListenQueue,
                          (part * kListenShare - shardQueueBytes(shards)) / kQueuedDatagramBytes);
  p.EnrichmentQueue = bounded(configured.EnrichmentQueue, part * kEnrichmentShare / kQueuedRecordBytes);
  p.GStreamQueue = bounded(configured.GStreamQueue, part * kGStreamShare / kQueuedGStreamBytes);
  p.MaxEntries = bounded(configured.MaxEntries, part * kStateShare / kStateEntryBytes);
  return p;
}

}  // namespace corvane::config
