#include "app/emission.h"

#include <chrono>
#include <optional>
#include <system_error>

#include "common/json_writer.h"
#include "common/thinning.h"
#include "common/thread_name.h"
#include "config/defaults.h"
#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::app {

std::unique_ptr<RecordPublisher> startRecordPublisher(connectors::OutputConnector& output) {
  auto p = std::make_unique<RecordPublisher>();
  p->queue = std::make_shared<collector::RecordQueue>(kRecordQueueCapacity);
  p->task = std::jthread([q = p->queue, &output] {
    common::NameThisThread("record-publish");
    // No stop token: the publisher ends only when the queue is closed and
    // drained, so nothing handed to it is left behind. Whatever else is
    // already waiting goes out with the record that ended the wait.
    // Taken under one lock: the queue's lock is shared with every
    // enrichment worker handing records in.
    constexpr size_t kMaxBatch = 256;
    std::vector<collector::EnrichedRecord> batch;
    batch.reserve(kMaxBatch);
    while (q->ReceiveSome(batch, kMaxBatch)) {
      publishEnrichedRecords(batch, output);
      batch.clear();
    }
  });
  return p;
}

namespace {

// The latency histogram's value for an access, when both its times are known.
std::optional<double> latencyMs(int64_t startTime, int64_t endTime) {
  if (startTime <= 0 || endTime <= 0) return std::nullopt;
  return static_cast<double>((endTime - startTime) * 1000);
}

void logWriteFailure(std::string_view exchange, const Error& e) {
  if (!exchange.empty()) {
    ops::Log().Error("Failed to write record to exchange: {}", e);
  } else {
    ops::Log().Error("Failed to write record: {}", e);
  }
}

}  // namespace

void publishEnrichedRecords(std::span<const collector::EnrichedRecord> records,
                            connectors::OutputConnector& output) {
  // The shared counters once per batch: they are updated from other threads too.
  std::vector<connectors::OutgoingMessage> messages;
  messages.reserve(records.size());
  std::vector<double> latencies;
  latencies.reserve(records.size());
  for (const auto& r : records) {
    if (auto ms = latencyMs(r.StartTime, r.EndTime)) latencies.push_back(*ms);
    messages.push_back({r.Payload, r.Exchange});
  }
  ops::M().records_emitted.Inc(records.size());
  ops::M().request_latency_ms.ObserveAll(latencies);
  output.WriteBatch(messages, [&](size_t i, const Error& e) {
    logWriteFailure(records[i].Exchange, e);
  });
}

void publishEnrichedRecord(const collector::EnrichedRecord& record,
                           connectors::OutputConnector& output) {
  ops::M().records_emitted.Inc();
  if (auto ms = latencyMs(record.StartTime, record.EndTime)) ops::M().request_latency_ms.Observe(*ms);
  emitEnrichedRecord(record.Payload, record.Exchange, output);
}

void emitEnrichedRecord(std::string_view payload, std::string_view exchange,
                        connectors::OutputConnector& output) {
  if (!exchange.empty()) {
    if (Status s = output.WriteToExchange(payload, exchange); !s) logWriteFailure(exchange, s.error());
    return;
  }
  if (Status s = output.Write(payload); !s) logWriteFailure(exchange, s.error());
}

namespace {

// The most packets a g-stream worker takes at once; as many waiting wake
// another worker.
constexpr size_t kGStreamBatch = 64;

// One g-stream worker, until the queue is closed and drained.
void runGStreamWorker(GStreamQueue& q, collector::EnrichmentPipeline& pipeline,
                      const config::Config& config, connectors::OutputConnector& output) {
  // Whatever is queued when a worker wakes, up to a batch, goes out with one
  // WriteBatch (one write, one queue transaction, one turn at the output's
  // lock, which the record publisher shares).
  std::vector<std::unique_ptr<parser::Packet>> packets;
  std::string payloads;  // every event of the batch, back to back
  struct Prepared {
    size_t end;  // of its payload in `payloads`
    const std::string* exchange;
  };
  std::vector<Prepared> prepared;
  std::vector<connectors::OutgoingMessage> batch;
  while (q.ReceiveSome(packets, kGStreamBatch)) {
    ops::M().gstream_queue_size.Set(static_cast<double>(q.SizeHint()));
    payloads.clear();
    prepared.clear();
    for (auto& packet : packets) {
      collector::UnstampedGStreamEvents events = collector::TakeGStreamEvents(pipeline, *packet);
      for (auto& event : events.Events) {
        const std::string* exchange =
            prepareGStreamEvent(std::move(event), events.Type, &events.Stamp, config, payloads);
        if (exchange != nullptr) prepared.push_back({payloads.size(), exchange});
      }
    }
    packets.clear();  // done with: nothing below refers to them
    // Views only now: `payloads` may have moved while it grew.
    batch.clear();
    size_t begin = 0;
    for (const auto& m : prepared) {
      batch.push_back({std::string_view(payloads).substr(begin, m.end - begin), *m.exchange});
      begin = m.end;
    }
    output.WriteBatch(batch, [&](size_t, const Error& e) {
      ops::Log().Error("Failed to write gstream event: {}", e);
    });
  }
}

}  // namespace

void GStreamHandOff::Add(std::unique_ptr<parser::Packet> packet,
                         std::chrono::steady_clock::time_point now) {
  if (pending_.empty()) {
    pending_.reserve(kAtOnce);
    first_ = now;
  }
  pending_.push_back(std::move(packet));
}

void GStreamHandOff::Flush() {
  if (pending_.empty()) return;
  GStreamQueue& q = *workers_.queue;
  const size_t taken = q.TrySendSome(std::span(pending_));
  const size_t lost = pending_.size() - taken;
  pending_.clear();
  if (taken > 0) {
    ops::M().gstream_packets_enqueued.Inc(taken);
    ops::M().gstream_queue_size.Set(static_cast<double>(q.SizeHint()));
  }
  if (lost == 0) return;
  ops::M().gstream_queue_dropped.Inc(lost);
  const int64_t before = workers_.dropCount->fetch_add(static_cast<int64_t>(lost));
  if (common::PassesPowerOfTen(static_cast<uint64_t>(before), lost)) {
    ops::Log().Warning("gstream queue full (capacity {}); {} packets dropped total", q.Capacity(),
                       before + static_cast<int64_t>(lost));
  }
}

Result<std::unique_ptr<GStreamWorkers>> startGStreamWorkers(collector::EnrichmentPipeline& pipeline,
                                                            const config::Config& config,
                                                            connectors::OutputConnector& output) {
  const int64_t capacity = config.State.GStreamQueueSize > 0 ? config.State.GStreamQueueSize
                                                            : config::kDefaultGStreamQueueSize;
  const int64_t count =
      config.State.GStreamWorkers > 0 ? config.State.GStreamWorkers : config::kDefaultGStreamWorkers;

  auto w = std::make_unique<GStreamWorkers>();
  w->queue = std::make_shared<GStreamQueue>(static_cast<size_t>(capacity));
  // G-stream packets are about 1% of a busy stream and come singly from
  // every shard; waking a worker for each cost more than writing its events.
  // A worker that has run dry naps for the next ones instead: events are
  // written up to a millisecond later, and other workers are woken only
  // once a batch waits.
  w->queue->NapBetweenValues(std::chrono::milliseconds(1), kGStreamBatch);
  w->dropCount = std::make_shared<std::atomic<int64_t>>(0);
  for (int64_t i = 0; i < count; ++i) {
    try {
      w->workers.emplace_back([q = w->queue, &pipeline, &config, &output, i] {
        common::NameThisThread("gstream-" + std::to_string(i + 1));
        runGStreamWorker(*q, pipeline, config, output);
      });
    } catch (const std::system_error& e) {
      // The machine gives no more threads: say which setting asked for them.
      w->queue->Close();
      w->Wait();
      return Error::Format("Failed to start gstream worker {} of {} (state.gstream_workers): {}",
                           i + 1, count, e.what());
    }
  }
  ops::Log().Info("Started {} gstream workers with queue size {}", count, capacity);
  return w;
}

namespace {

// A member's text, or "" when it is absent or not text.
std::string_view textMember(const nlohmann::json& event, const char* name) {
  auto it = event.find(name);
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

const std::string* prepareGStreamEvent(nlohmann::json&& event, uint8_t type,
                                       const collector::GStreamStamp* stamp,
                                       const config::Config& config, std::string& out) {
  bool wlcg = false;
  const std::string* exchange = &config.AmqpExchange;
  switch (type) {
    case 'C': {
      event = collector::TransformCacheEvent(std::move(event));
      auto it = event.find("file_path");
      wlcg = it != event.end() && it->is_string() &&
             collector::CachePathCheckWLCG(it->get_ref<const std::string&>());
      exchange = wlcg ? &config.AmqpExchangeWLCGCache : &config.AmqpExchangeCache;
      break;
    }
    case 'P':
      event = collector::TransformTPCEvent(std::move(event));
      wlcg = collector::TPCPathCheckWLCG(textMember(event, "source")) ||
             collector::TPCPathCheckWLCG(textMember(event, "destination"));
      exchange = wlcg ? &config.AmqpExchangeWLCGTPC : &config.AmqpExchangeTPC;
      break;
    case 'T':
      exchange = &config.AmqpExchangeTCP;
      break;
    default:
      ops::Log().Warning("Unknown gstream type: {:c} (0x{:02x}), using default exchange",
                         static_cast<char>(type), type);
      break;
  }
  // The WLCG form is written straight from the event and its metadata.
  std::optional<collector::GStreamMetadata> metadata;
  if (wlcg) {
    Result<collector::GStreamMetadata> m =
        collector::NewGStreamMetadata(type == 'P', config.WLCG.GStreamProducer);
    if (!m) {
      ops::Log().Error("Failed to convert gstream event to WLCG: {}", m.error());
      return nullptr;
    }
    metadata = std::move(*m);
  }
  thread_local common::JsonWriter w(4096);
  w.Clear();
  if (Status s = collector::WriteGStreamEvent(w, event, stamp, metadata ? &*metadata : nullptr); !s) {
    ops::Log().Error("Failed to marshal gstream event: {}", s.error());
    return nullptr;
  }
  ops::Log().Debug("Emitting gstream event to {}: {}", *exchange, w.View());
  out.append(w.View());
  return exchange;
}

void emitGStreamEvent(const nlohmann::json& event, uint8_t type, const config::Config& config,
                      connectors::OutputConnector& output) {
  std::string json;
  const std::string* exchange =
      prepareGStreamEvent(nlohmann::json(event), type, nullptr, config, json);
  if (exchange == nullptr) return;
  if (Status s = output.WriteToExchange(json, *exchange); !s) {
    ops::Log().Error("Failed to write gstream event: {}", s.error());
  }
}

}  // namespace corvane::app
