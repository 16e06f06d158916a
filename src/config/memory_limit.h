// What `memory_limit` gives each bounded buffer of the collector.
//
// The limit is turned into capacities once, at load, from what one held item
// costs (measured whole-process with the realistic packet mix, see
// docs/performance.md, "Memory under overload"): the listener's datagram
// queue, the enrichment queue, the g-stream queue and the correlation state
// (state.max_entries) each get a fixed share of the limit less the fixed
// part. Capacities rather than a byte budget charged per item: the queues
// then work exactly as without a limit (a full queue drops and counts), the
// packet path does no extra work per datagram, and 0 leaves every capacity
// as configured. The state is in the plan because it, not the queues, is
// what grows fastest under a burst: every packet taken leaves entries that
// live for state.entry_ttl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace corvane::config {

// Bytes the process holds apart from the bounded buffers: code, the
// listener's receive slots, the metrics and status pages, output buffers.
inline constexpr int64_t kMemoryFixedBytes = 64LL << 20;
// One queued datagram, record or g-stream packet: the queue entry and its
// heap copy, for a full-size (1,400-byte) realistic datagram or a record
// with its strings; the realistic mix's average datagram costs 440.
inline constexpr int64_t kQueuedDatagramBytes = 1600;
inline constexpr int64_t kQueuedRecordBytes = 1600;
inline constexpr int64_t kQueuedGStreamBytes = 1600;
// One unit of state.max_entries, every map together (open files, their
// dictionary ids, users, servers), with the realistic mix.
inline constexpr int64_t kStateEntryBytes = 1600;
// Datagrams each correlation shard's own queue holds (fixed, counted
// against the listener's share).
inline constexpr int64_t kShardQueueDatagrams = 8192;
// The least capacity a derived queue may have.
inline constexpr int64_t kLeastQueue = 1024;

struct MemoryPlan {
  int64_t ListenQueue = 0;      // datagrams
  int64_t EnrichmentQueue = 0;  // records
  int64_t GStreamQueue = 0;     // packets
  int64_t MaxEntries = 0;       // state.max_entries; 0: no bound
};

// The least limit that runs with `shards` correlation shards.
int64_t LeastMemoryLimit(size_t shards);

// The capacities under `limit` bytes, each at most what `configured` asks
// (a MaxEntries of 0 there means no bound of its own). A limit of 0 returns
// `configured` unchanged; one below LeastMemoryLimit is an error that says
// the least.
Result<MemoryPlan> PlanMemory(int64_t limit, size_t shards, const MemoryPlan& configured);

}  // namespace corvane::config
