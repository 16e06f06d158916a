#include "app/emission.h"

#include <system_error>

#include "collector/gstream_events.h"
#include "common/thread_name.h"
#include "config/defaults.h"
#include "ops/metrics.h"

namespace corvane::app {

std::unique_ptr<RecordPublisher> startRecordPublisher(connectors::OutputConnector& output,
                                                      ops::Logger& logger) {
  auto p = std::make_unique<RecordPublisher>();
  p->queue = std::make_shared<collector::RecordQueue>(kRecordQueueCapacity);
  p->task = std::jthread([q = p->queue, &output, &logger] {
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
      publishEnrichedRecords(batch, output, logger);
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

void logWriteFailure(std::string_view exchange, const Error& e, ops::Logger& logger) {
  if (!exchange.empty()) {
    logger.Error("Failed to write record to exchange: {}", e);
  } else {
    logger.Error("Failed to write record: {}", e);
  }
}

}  // namespace

void publishEnrichedRecords(std::span<const collector::EnrichedRecord> records,
                            connectors::OutputConnector& output, ops::Logger& logger) {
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
    logWriteFailure(records[i].Exchange, e, logger);
  });
}

void publishEnrichedRecord(const collector::EnrichedRecord& record,
                           connectors::OutputConnector& output, ops::Logger& logger) {
  ops::M().records_emitted.Inc();
  if (auto ms = latencyMs(record.StartTime, record.EndTime)) ops::M().request_latency_ms.Observe(*ms);
  emitEnrichedRecord(record.Payload, record.Exchange, output, logger);
}

void emitEnrichedRecord(std::string_view payload, std::string_view exchange,
                        connectors::OutputConnector& output, ops::Logger& logger) {
  if (!exchange.empty()) {
    if (Status s = output.WriteToExchange(payload, exchange); !s) logWriteFailure(exchange, s.error(), logger);
    return;
  }
  if (Status s = output.Write(payload); !s) logWriteFailure(exchange, s.error(), logger);
}

std::unique_ptr<GStreamWorkers> startGStreamWorkers(collector::Correlator& correlator,
                                                    const config::Config& config,
                                                    connectors::OutputConnector& output,
                                                    ops::Logger& logger) {
  const int64_t capacity = config.State.GStreamQueueSize > 0 ? config.State.GStreamQueueSize
                                                            : config::kDefaultGStreamQueueSize;
  const int64_t count =
      config.State.GStreamWorkers > 0 ? config.State.GStreamWorkers : config::kDefaultGStreamWorkers;

  auto w = std::make_unique<GStreamWorkers>();
  w->queue = std::make_shared<GStreamQueue>(static_cast<size_t>(capacity));
  w->dropCount = std::make_shared<std::atomic<int64_t>>(0);
  for (int64_t i = 0; i < count; ++i) {
    try {
      w->workers.emplace_back([q = w->queue, &correlator, &config, &output, &logger, i] {
        common::NameThisThread("gstream-" + std::to_string(i + 1));
        while (auto packet = q->Receive()) {
          ops::M().gstream_queue_size.Set(static_cast<double>(q->Size()));
          collector::GStreamEvents events = correlator.ProcessGStreamPacket(**packet);
          // A packet's events go out as one batch (one write, one queue
          // transaction), each as emitGStreamEvent would write it.
          std::vector<GStreamMessage> prepared;
          prepared.reserve(events.Events.size());
          for (const auto& event : events.Events) {
            if (auto m = prepareGStreamEvent(event, events.Type, config, logger)) prepared.push_back(std::move(*m));
          }
          std::vector<connectors::OutgoingMessage> batch;
          batch.reserve(prepared.size());
          for (const auto& m : prepared) batch.push_back({m.payload, *m.exchange});
          output.WriteBatch(batch, [&](size_t, const Error& e) {
            logger.Error("Failed to write gstream event: {}", e);
          });
        }
      });
    } catch (const std::system_error& e) {
      // The machine gives no more threads: say which setting asked for them.
      logger.Fatal("Failed to start gstream worker {} of {} (state.gstream_workers): {}", i + 1,
                   count, e.what());
    }
  }
  logger.Info("Started {} gstream workers with queue size {}", count, capacity);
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

std::optional<GStreamMessage> prepareGStreamEvent(const nlohmann::json& event, uint8_t type,
                                                  const config::Config& config, ops::Logger& logger) {
  // TCP and unknown events go out as they came; only cache and TPC events
  // are rebuilt, so only those are copied.
  nlohmann::json transformed;
  const nlohmann::json* routed = &event;
  bool wlcg = false;
  const std::string* exchange = &config.AmqpExchange;
  switch (type) {
    case 'C': {
      transformed = collector::TransformCacheEvent(event);
      routed = &transformed;
      auto it = transformed.find("file_path");
      wlcg = it != transformed.end() && it->is_string() &&
             collector::CachePathCheckWLCG(it->get_ref<const std::string&>());
      exchange = wlcg ? &config.AmqpExchangeWLCGCache : &config.AmqpExchangeCache;
      break;
    }
    case 'P':
      transformed = collector::TransformTPCEvent(event);
      routed = &transformed;
      wlcg = collector::TPCPathCheckWLCG(textMember(transformed, "source")) ||
             collector::TPCPathCheckWLCG(textMember(transformed, "destination"));
      exchange = wlcg ? &config.AmqpExchangeWLCGTPC : &config.AmqpExchangeTPC;
      break;
    case 'T':
      exchange = &config.AmqpExchangeTCP;
      break;
    default:
      logger.Warning("Unknown gstream type: {:c} (0x{:02x}), using default exchange",
                     static_cast<char>(type), type);
      break;
  }
  if (wlcg) {
    Result<nlohmann::json> converted =
        collector::ConvertGStreamToWLCG(*routed, type == 'P', config.WLCG.Producer,
                                        config.WLCG.Type, config.WLCG.GStreamProducer);
    if (!converted) {
      logger.Error("Failed to convert gstream event to WLCG: {}", converted.error());
      return std::nullopt;
    }
    transformed = std::move(*converted);
    routed = &transformed;
  }
  Result<std::string> json = collector::EncodeGStreamEvent(*routed);
  if (!json) {
    logger.Error("Failed to marshal gstream event: {}", json.error());
    return std::nullopt;
  }
  logger.Debug("Emitting gstream event to {}: {}", *exchange, *json);
  return GStreamMessage{std::move(*json), exchange};
}

void emitGStreamEvent(const nlohmann::json& event, uint8_t type, const config::Config& config,
                      connectors::OutputConnector& output, ops::Logger& logger) {
  auto m = prepareGStreamEvent(event, type, config, logger);
  if (!m) return;
  if (Status s = output.WriteToExchange(m->payload, *m->exchange); !s) {
    logger.Error("Failed to write gstream event: {}", s.error());
  }
}

}  // namespace corvane::app
