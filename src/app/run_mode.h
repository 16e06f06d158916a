// The run: the packet source the configuration names, the processing
// pipeline it feeds (parse, correlate, enrich, emit) with the packet loop on
// the caller's task, and the orderly stop that drains everything the source
// delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <memory>
#include <mutex>
#include <string>

#include "app/emission.h"
#include "collector/correlator.h"
#include "collector/enrichment.h"
#include "collector/server_status.h"
#include "config/config.h"
#include "connectors/output.h"
#include "input/packet_source.h"

namespace corvane::app {

class CorrelationShards;
class ShardStall;

// A test hook: the longest a packet loop went without taking its next
// packet while it had one, over every loop of the run: one packet's
// parsing and correlation (a state map's lock held by its janitor shows
// here), or one hand-over of a batch's records to enrichment. With the
// longest packet it keeps what the loop's thread did from the start of
// that packet's batch: its CPU time, and how often it blocked (a lock, a
// full queue) or was preempted (the machine's other work), which tells a
// pause of the code from one of a busy machine. The benchmarks ask for it
// through the collector's test options and read the line Log() writes at
// the end of the run.
class LoopPauses {
 public:
  // The calling thread's counts so far.
  struct ThreadUsage {
    int64_t cpuNs = 0;
    int64_t blocked = 0;    // voluntary context switches
    int64_t preempted = 0;  // involuntary ones
  };
  static ThreadUsage Usage();

  // `batch`: Usage() when the packet's batch was taken.
  void NotePacket(std::chrono::nanoseconds took, const ThreadUsage& batch) {
    if (took > kNotable) noteNotable(took);
    note(packet_, ownPacket_, packetUsage_, took, batch);
  }
  // A hand-off of the batch's records to enrichment.
  void NoteHandOff(std::chrono::nanoseconds took, const ThreadUsage& batch) {
    note(handOff_, ownHandOff_, handOffUsage_, took, batch);
  }
  std::chrono::nanoseconds LongestPacket() const { return packet_.longest(); }
  std::chrono::nanoseconds LongestHandOff() const { return handOff_.longest(); }
  // The longest of each that the thread spent without being preempted
  // since its batch began: the loop's own pauses, apart from those in
  // which the machine gave its core to another thread or process.
  std::chrono::nanoseconds LongestOwnPacket() const { return ownPacket_.longest(); }
  std::chrono::nanoseconds LongestOwnHandOff() const { return ownHandOff_.longest(); }
  void Log() const;

 private:
  // The longest pause of one kind and when it ended, as seconds since the
  // measurement began. Checked without the lock for every packet; taken
  // only by a new longest pause.
  struct Longest {
    std::atomic<int64_t> ns{0};
    double at = 0;
    std::chrono::nanoseconds longest() const { return std::chrono::nanoseconds(ns.load()); }
  };
  bool raise(Longest& l, std::chrono::nanoseconds took);
  void note(Longest& any, Longest& own, ThreadUsage& usage, std::chrono::nanoseconds took,
            const ThreadUsage& batch);
  // Packets that took longer than kNotable, counted by the second of the
  // run they ended in (the first kSeconds), with the longest of each
  // second: which phase of a benchmark the pauses fall in.
  static constexpr std::chrono::milliseconds kNotable{10};
  static constexpr size_t kSeconds = 3600;
  void noteNotable(std::chrono::nanoseconds took);

  const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;  // guards the `at` members and packetUsage_
  Longest packet_;
  Longest handOff_;
  Longest ownPacket_;
  Longest ownHandOff_;
  ThreadUsage packetUsage_;   // from the longest packet's batch start to its end
  ThreadUsage handOffUsage_;  // from the longest hand-off's batch start to its end
  std::unique_ptr<std::atomic<uint32_t>[]> notable_{new std::atomic<uint32_t>[kSeconds]()};
  std::unique_ptr<std::atomic<uint32_t>[]> notableLongestUs_{new std::atomic<uint32_t>[kSeconds]()};
};

// The packet source Input.Type names, not started, with what the run says of
// it: the mode line once it runs, the texts in front of its start and stop
// failures, and a line for its end.
struct PacketSourceSetup {
  std::unique_ptr<input::PacketSource> source;
  std::string startFailure;  // "Failed to start UDP listener:", ...
  std::string stopFailure;
  std::function<void()> announce;
  std::string stoppedLine;  // empty: none
};

// UDP unless Input.Type is "file", or "rabbitmq"/"amqp" (the message-queue
// reader). The error: listen.allowed_senders that do not parse.
Result<PacketSourceSetup> NewPacketSource(const config::Config& config);

// The stages a packet passes after its source: the correlation shards (their
// packet loops parse and correlate), the enrichment pipeline they hand their
// records to, the record publisher that writes the records, and the
// g-stream workers beside them. Built and started by NewPipeline, run once,
// stopped in the direction records travel, so that everything the source
// delivered is written.
class Pipeline {
 public:
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The packet loops, on the calling thread (and the shards' own), until the
  // source's queue is closed and drained: the source ended, or was stopped.
  // Fails, before routing any packet, when a shard's loop gets no thread.
  Status Run(input::PacketSource& source);
  // The per-server rows of every shard as of `now` (Unix seconds); safe from
  // any thread. The function keeps the tables alive, also past the pipeline.
  std::function<std::vector<ops::ServerStatusRow>()> StatusRows() const;
  // Stops every stage still running, in the direction records travel; what
  // they hold is written first. Idempotent.
  void Stop();

 private:
  friend Result<std::unique_ptr<Pipeline>> NewPipeline(const config::Config& config,
                                                       connectors::OutputConnector& output,
                                                       std::string_view shardStall, bool measurePauses);
  Pipeline() = default;

  std::unique_ptr<collector::EnrichmentPipeline> enrichment_;
  std::unique_ptr<CorrelationShards> shards_;
  std::unique_ptr<RecordPublisher> publisher_;
  std::unique_ptr<GStreamWorkers> gstream_;
  collector::EnrichmentDestination destination_;
  std::jthread stateSize_;
  std::unique_ptr<ShardStall> stall_;
  std::unique_ptr<LoopPauses> pauses_;  // the test hook; null in production
};

// Builds and starts every stage into `output`. The error is a stage that
// could not start (no thread for a worker), naming the setting that asked
// for it. `shardStall` is a test hook ("AFTER_MS:LENGTH_MS", see
// ShardStall); empty in production. `measurePauses`, another, keeps the
// loops' longest pauses (LoopPauses) and logs them when the run ends.
Result<std::unique_ptr<Pipeline>> NewPipeline(const config::Config& config, connectors::OutputConnector& output,
                                              std::string_view shardStall = {}, bool measurePauses = false);

// For a caller that ends the process as soon as the run is over (the
// collector's owner): pipelines then leave their correlation state to the
// end of the process instead of freeing it entry by entry, which after a
// replay of a million accesses holds the exit up by about a second. Every
// record is written and every task stopped first either way.
void LeaveStateToProcessEnd();

collector::CorrelatorConfig buildCorrelatorConfig(const config::Config& config);

// The address a UDP run listens on, as its mode line shows it.
std::string listenAddress(const std::string& ip, int64_t port);

// The packet loop: until the source's queue is closed and drained. The
// correlator's records go to `pipeline`.
void processPackets(input::PacketSource& source, collector::Correlator& correlator,
                    collector::EnrichmentPipeline& pipeline, GStreamWorkers& gstream,
                    const collector::EnrichmentDestination& destination);

class ShardStall;

// The packet loop over one queue: a source's, or a correlation shard's.
// `stall`, a test hook, may pause it. `status`, when given, is the shard's
// per-server table, told of every packet. `pauses`, another test hook,
// measures its pauses.
void processPacketQueue(input::PacketQueue& packets, collector::Correlator& correlator,
                        collector::EnrichmentPipeline& pipeline, GStreamWorkers& gstream,
                        const collector::EnrichmentDestination& destination,
                        ShardStall* stall = nullptr, collector::ServerStatusTable* status = nullptr,
                        LoopPauses* pauses = nullptr);

// Routes one parsed packet: g-stream packets to the g-stream workers, all
// others through the correlator into the enrichment pipeline.
void handleParsedPacket(parser::Packet& packet, collector::Correlator& correlator,
                        collector::EnrichmentPipeline& pipeline, GStreamWorkers& gstream,
                        const collector::EnrichmentDestination& destination);

// handleParsedPacket that appends the correlator's records to `records`, in
// order, for the caller to hand to enrichment with those of other packets,
// and gathers g-stream packets in `gstream` (arrived at `now`) for the caller
// to hand over.
void routeParsedPacket(parser::Packet& packet, collector::Correlator& correlator,
                       GStreamHandOff& gstream, collector::RecordList& records,
                       std::chrono::steady_clock::time_point now);

}  // namespace corvane::app
