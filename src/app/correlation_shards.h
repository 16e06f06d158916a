// The correlation shards of one run: N independent correlators, each with its
// own packet loop, fed by the packet router by sender address. With one shard
// the packet loop runs on the caller's task exactly as it always did; with
// more, the caller's task routes and each shard parses and correlates on a
// thread of its own. Every shard hands its records to the one enrichment
// pipeline (and reads its DNS cache); all share one state.max_entries limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/emission.h"
#include "collector/correlator.h"
#include "collector/enrichment.h"
#include "collector/server_status.h"
#include "input/packet_source.h"
#include "ops/log.h"

namespace corvane::app {

// A test hook: every packet loop pauses once, for `length`, from `after` the
// first packet onwards, while the source keeps reading. The process tests
// ask for it through the collector's test options; nothing else does.
class ShardStall {
 public:
  ShardStall(std::chrono::milliseconds after, std::chrono::milliseconds length)
      : after_(after), length_(length) {}

  // Called by every loop before each batch: starts the clock at the first
  // call, and sleeps out the pause when inside it.
  void Pause();

 private:
  std::chrono::nanoseconds after_;
  std::chrono::nanoseconds length_;
  std::atomic<int64_t> start_{0};  // steady-clock ns of the first packet; 0: none yet
};

class LoopPauses;  // app/run_mode.h

// "AFTER_MS:LENGTH_MS" as a stall; null for empty or malformed text.
std::unique_ptr<ShardStall> ParseShardStall(std::string_view text);

class CorrelationShards {
 public:
  // Each shard's per-server status table, shared with whoever shows them.
  using StatusTableList = std::vector<std::unique_ptr<collector::ServerStatusTable>>;

  // `pipeline` must outlive the shards and be stopped after them. `status`
  // bounds the per-server tables (one per shard, one bound over all).
  CorrelationShards(collector::CorrelatorConfig settings, size_t count,
                    collector::EnrichmentPipeline& pipeline,
                    collector::ServerStatusLimits status = {});
  ~CorrelationShards();
  CorrelationShards(const CorrelationShards&) = delete;
  CorrelationShards& operator=(const CorrelationShards&) = delete;

  size_t Count() const { return correlators_.size(); }
  collector::Correlator& Shard(size_t i) { return *correlators_[i]; }
  // Open files held over all shards.
  size_t GetStateSize() const;
  std::shared_ptr<const StatusTableList> StatusTables() const { return status_; }

  // Runs the packet loops until the source's queue is closed and drained
  // and every shard has handled what it was given. Fails before routing any
  // packet when the machine gives no thread for a shard's loop: the loops
  // started are ended again and the error says which setting asked for them.
  Status Run(input::PacketSource& source, GStreamWorkers& gstream,
             const collector::EnrichmentDestination& destination, ShardStall* stall = nullptr,
             LoopPauses* pauses = nullptr);

  // Stops every correlator. The pipeline is stopped afterwards, by its
  // owner: Run has handed it every record by then.
  void Stop();

 private:
  collector::EnrichmentPipeline& pipeline_;
  std::vector<std::unique_ptr<collector::Correlator>> correlators_;
  std::shared_ptr<StatusTableList> status_;  // one per correlator, same order
};

}  // namespace corvane::app
