// The last stage of the pipeline: the record publisher empties the record
// queue into the outputs, and the g-stream workers expand g-stream packets
// into events, route each to its exchange and write it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/correlator.h"
#include "collector/enrichment.h"
#include "collector/gstream_events.h"
#include "common/channel.h"
#include "config/config.h"
#include "connectors/output.h"
#include "parser/packet.h"

namespace corvane::app {

inline constexpr size_t kRecordQueueCapacity = 4096;

// The single task that hands finished records to the outputs, in the order
// enrichment delivered them.
struct RecordPublisher {
  std::shared_ptr<collector::RecordQueue> queue;
  std::jthread task;

  // Waits until the task has drained the (closed) queue.
  void Wait() {
    if (task.joinable()) task.join();
  }
};

std::unique_ptr<RecordPublisher> startRecordPublisher(connectors::OutputConnector& output);

// Counts and times each record, then writes them all with one WriteBatch:
// the same lines, in the same order and with the same error lines as
// publishEnrichedRecord for each in turn, in one system call or one queue
// transaction instead of one per record.
void publishEnrichedRecords(std::span<const collector::EnrichedRecord> records,
                            connectors::OutputConnector& output);

// Counts and times one record, then writes it.
void publishEnrichedRecord(const collector::EnrichedRecord& record,
                           connectors::OutputConnector& output);

// Writes one record: to its exchange when it has one, else plainly.
void emitEnrichedRecord(std::string_view payload, std::string_view exchange,
                        connectors::OutputConnector& output);

using GStreamQueue = common::Channel<std::unique_ptr<parser::Packet>>;

// The pool that turns g-stream packets into written events.
struct GStreamWorkers {
  std::shared_ptr<GStreamQueue> queue;
  std::vector<std::jthread> workers;
  // Packets the packet loop could not queue; only ever added to atomically.
  std::shared_ptr<std::atomic<int64_t>> dropCount;

  // Waits until every worker has drained the (closed) queue.
  void Wait() {
    for (auto& w : workers) {
      if (w.joinable()) w.join();
    }
  }
};

// A packet loop's g-stream packets on their way to the workers. G-stream
// packets are about 1% of a busy stream: handing each over on its own made
// every shard take the workers' queue lock, and wake a worker, some ten
// thousand times a second, and the shards spent more time waiting for that
// lock than parsing. The loop gathers them here and hands them over
// together (Due and Deadline tell when); a full queue drops and counts what
// does not fit, as it did for single packets.
class GStreamHandOff {
 public:
  // Packets gathered before they go, whatever else holds.
  static constexpr size_t kAtOnce = 32;
  // How long the first of them waits at most, while the loop stays busy.
  static constexpr std::chrono::microseconds kLongest{1000};

  explicit GStreamHandOff(GStreamWorkers& workers) : workers_(workers) {}
  ~GStreamHandOff() { Flush(); }
  GStreamHandOff(const GStreamHandOff&) = delete;
  GStreamHandOff& operator=(const GStreamHandOff&) = delete;

  void Add(std::unique_ptr<parser::Packet> packet, std::chrono::steady_clock::time_point now);
  // Whether what is gathered should go now: a full hand-off, or a first
  // packet that has waited kLongest.
  bool Due(std::chrono::steady_clock::time_point now) const {
    return !pending_.empty() && (pending_.size() >= kAtOnce || now >= Deadline());
  }
  bool Pending() const { return !pending_.empty(); }
  // When the first gathered packet has waited long enough: a loop that
  // waits for packets meanwhile waits no later (a quiet loop would
  // otherwise hold them until its next packet).
  std::chrono::steady_clock::time_point Deadline() const { return first_ + kLongest; }
  // Hands over everything gathered.
  void Flush();

 private:
  GStreamWorkers& workers_;
  std::vector<std::unique_ptr<parser::Packet>> pending_;
  std::chrono::steady_clock::time_point first_{};  // when pending_'s first came
};

// The workers name each packet's server through `pipeline`'s DNS lookups;
// it must outlive them. When the machine gives no more threads, the workers
// started are ended again and the error says which setting asked for them.
Result<std::unique_ptr<GStreamWorkers>> startGStreamWorkers(collector::EnrichmentPipeline& pipeline,
                                                            const config::Config& config,
                                                            connectors::OutputConnector& output);

// Routes, converts and encodes one event as emitGStreamEvent does, without
// writing it: its JSON, with the members of `stamp` when one is given, is
// appended to `out` and its exchange (one of the configuration's exchange
// names) returned. Null, with `out` unchanged, when it cannot be encoded
// (logged). The event is taken, as the workers are done with it; only cache
// and TPC events are rebuilt, and in place.
const std::string* prepareGStreamEvent(nlohmann::json&& event, uint8_t type,
                                       const collector::GStreamStamp* stamp,
                                       const config::Config& config, std::string& out);

// Routes, converts, encodes and writes one event of stream type `type`.
void emitGStreamEvent(const nlohmann::json& event, uint8_t type, const config::Config& config,
                      connectors::OutputConnector& output);

}  // namespace corvane::app
