// The enrichment pipeline between the packet loops and the record publisher:
// a bounded, paged work queue that never blocks a packet loop, the workers
// that empty it, the record enrichers they apply (reverse DNS, with its cache
// and resolver), and the encoded result handed to the publisher. One pipeline
// serves every correlation shard of a collector.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collector/dns_resolver.h"
#include "collector/janitor.h"
#include "collector/record.h"
#include "collector/state_map.h"
#include "collector/wlcg.h"
#include "common/channel.h"
#include "common/context.h"
#include "common/doorbell.h"
#include "common/error.h"
#include "common/spin.h"

namespace corvane::collector {

// One finished record on its way to the outputs: its bytes and what the
// publisher counts. The record itself stays with the worker that encoded it,
// which frees it, so the single publisher spends its time writing.
struct EnrichedRecord {
  std::string Payload;   // the JSON bytes
  std::string Exchange;  // the WLCG exchange for WLCG-form payloads; empty otherwise
  // The access's start and end (Unix seconds, 0 when unknown), for the
  // latency histogram.
  int64_t StartTime = 0;
  int64_t EndTime = 0;
};

using RecordQueue = common::Channel<EnrichedRecord>;

struct EnrichmentDestination {
  std::shared_ptr<RecordQueue> Results;
  std::string WLCGExchange;
};

struct EnrichmentRequest {
  std::unique_ptr<CollectorRecord> record;
  EnrichmentDestination destination;
};

// FIFO of enrichment requests with a fixed capacity. Storage grows and
// shrinks in pages of at most 4096 requests, one finished page kept for the
// next, so a large capacity costs memory only while a backlog exists. Keeps
// "corvane_enrichment_queue_size" up to date.
//
// It is not a common::Channel on purpose: it counts its busy workers and
// wakes none while one of them will be back within microseconds, where the
// channel wakes a sleeping receiver for every value; with five workers that
// made the channel about five times slower here (docs/performance.md, "The
// collector folder reorganised").
//
// Every packet loop and worker writes its first cache lines, so it starts a
// line of its own: a neighbour on the heap sharing one made the hand-over of
// five workers measurably slower.
class alignas(64) EnrichmentWorkQueue {
 public:
  static constexpr size_t kPageSize = 4096;

  struct EnqueueResult {
    bool accepted = false;
    bool closed = false;
    bool busy = false;  // TryEnqueueBatch only: the lock stayed taken; nothing was looked at
  };

  // A capacity of 0 or less means 1000000.
  explicit EnrichmentWorkQueue(int64_t capacity);

  // Never waits: a full or closed queue refuses the request (which is then
  // destroyed with the call).
  EnqueueResult Enqueue(EnrichmentRequest request);
  // Enqueue for several requests under one lock and with at most the wake-ups
  // the backlog needs: the front `*taken` of `requests` were accepted (moved
  // from); the rest were refused because the queue is full, or closed.
  EnqueueResult EnqueueBatch(std::vector<EnrichmentRequest>& requests, size_t* taken) {
    return enqueueBatch(requests, taken, true);
  }
  // EnqueueBatch that takes nothing (busy) when the queue's lock stays taken
  // beyond a short spin, instead of waiting for it: for a packet loop, which
  // has packets to parse meanwhile.
  EnqueueResult TryEnqueueBatch(std::vector<EnrichmentRequest>& requests, size_t* taken) {
    return enqueueBatch(requests, taken, false);
  }
  // Whether a backlog beyond the busy workers wakes sleepers at once (slow
  // enrichment such as DNS) or is passed on by the workers themselves (fast
  // enrichment: fewer wake-ups for the packet loop).
  void SetWakeForBacklog(bool on) {
    std::lock_guard lock(mu_);
    wakeForBacklog_ = on;
  }
  // Waits for a request; empty once the queue is closed and drained.
  std::optional<EnrichmentRequest> Dequeue();
  // Dequeue for a worker loop, a run at a time: waits for requests and
  // appends up to `max` of them to `out` (only one while the backlog wakes
  // sleepers, so a slow lookup never holds up records another worker could
  // take); false once the queue is closed and drained. `finishedLast` says
  // the caller is done with what it took last. Knowing how many workers are
  // busy lets Enqueue skip waking a sleeper when a busy worker will be back
  // for the record within microseconds.
  bool DequeueSome(std::vector<EnrichmentRequest>& out, size_t max, bool finishedLast);
  // Refuses new requests and wakes every waiting worker; queued requests
  // are still handed out.
  void Close();

  size_t Size() const;
  size_t Capacity() const { return capacity_; }
  // Holds the queue's lock until the returned lock goes (for tests of the
  // callers that must not wait for it).
  std::unique_lock<std::mutex> HoldForTests() { return std::unique_lock(mu_); }
  // Pages currently allocated (for tests of the paging).
  size_t PageCount() const;

 private:
  struct Page {
    std::vector<EnrichmentRequest> items;  // reserved to the page's room once
    size_t head = 0;                       // next request to hand out
  };

  mutable std::mutex mu_;
  // Not std::condition_variable (common/doorbell.h): at half the loss-free
  // rate, with expiring state, a packet loop's hand-off waited 16-20 ms in
  // glibc's signal for workers queued on busy cores.
  common::Doorbell notEmpty_;
  std::deque<Page> pages_;
  std::vector<EnrichmentRequest> spare_;  // a finished page's storage, empty, for the next page
  size_t size_ = 0;
  bool closed_ = false;
  // Workers waiting on notEmpty_. A worker spins briefly before it sleeps, so
  // while records keep coming Enqueue finds nobody asleep and wakes no one:
  // one wake-up per record would cost more than the record's processing.
  int sleeping_ = 0;
  size_t busy_ = 0;  // workers (DequeueSome callers) processing what they took
  bool wakeForBacklog_ = true;
  EnqueueResult enqueueBatch(std::vector<EnrichmentRequest>& requests, size_t* taken, bool wait);
  // Waits until there is a request or the queue is closed; false when it is
  // closed and drained.
  bool waitForRequestLocked(std::unique_lock<std::mutex>& lock);
  EnrichmentRequest takeFrontLocked();
  void appendLocked(EnrichmentRequest&& request);
  // How many sleeping workers the queue's backlog calls for now.
  size_t wakesNeededLocked() const;
  bool spinning_ = false;  // an idle worker is watching sizeHint_
  common::WatchLength watch_;
  std::atomic<size_t> sizeHint_{0};
  std::atomic<bool> closedHint_{false};
  size_t capacity_;
};

std::unique_ptr<EnrichmentWorkQueue> NewEnrichmentWorkQueue(int64_t capacity);

// A step applied to every record a worker takes, before encoding.
class RecordEnricher {
 public:
  virtual ~RecordEnricher() = default;
  // May change the record; `ctx` ends slow work early when stopping.
  virtual void Enrich(std::stop_token ctx, CollectorRecord& record) = 0;
  virtual std::string_view Name() const = 0;
};

// Fills the client domain and the server host name by reverse DNS for the
// lookups the record still owes (those the cache could not answer when the
// record was built). It is handed the cache, the resolver and the timeout,
// and writes what it finds into the record and the cache.
class DNSRecordEnricher : public RecordEnricher {
 public:
  DNSRecordEnricher(StateMap<std::string>& cache, std::shared_ptr<DNSResolver> resolver,
                    std::chrono::nanoseconds timeout)
      : cache_(cache), resolver_(std::move(resolver)), timeout_(timeout) {}
  void Enrich(std::stop_token ctx, CollectorRecord& record) override;
  std::string_view Name() const override { return "dns"; }

  // Reverse name of an address from the cache, else from the resolver within
  // the timeout (successes are cached); "" when unknown.
  std::string LookupHostname(std::stop_token ctx, std::string_view address);

 private:
  std::string resolve(std::stop_token ctx, std::string_view address,
                      std::chrono::steady_clock::time_point deadline);

  StateMap<std::string>& cache_;
  std::shared_ptr<DNSResolver> resolver_;
  std::chrono::nanoseconds timeout_;
};

// Cache-only reverse name of an address: {name, false} on a hit, {"", true}
// on a miss, {"", false} for an empty address.
std::pair<std::string, bool> cachedDNSName(const StateMap<std::string>& cache,
                                           std::string_view address);

struct CorrelatorConfig;

// The pipeline itself: built once per collector, before the correlation
// shards, which hand it their records and whose record construction reads
// its DNS cache; the g-stream workers name servers through its lookups. It
// takes its settings (DNS, workers, queue, drop filter, WLCG form) from the
// same record as the correlators.
class EnrichmentPipeline {
 public:
  // Applies the defaults of the settings, makes the work queue and, with
  // DNS enrichment, the DNS cache, whose janitor starts with it. The workers
  // wait for Start.
  explicit EnrichmentPipeline(const CorrelatorConfig& settings);
  ~EnrichmentPipeline();
  EnrichmentPipeline(const EnrichmentPipeline&) = delete;
  EnrichmentPipeline& operator=(const EnrichmentPipeline&) = delete;

  // Starts the workers and logs "Started N enrichment workers". When the
  // machine gives no more threads, the pipeline is stopped again and the
  // error says which setting asked for them. Later calls do nothing.
  Status Start();

  // Hands a record to the workers without waiting; a full queue drops it
  // (counted). Null records and destinations without a results queue are
  // ignored. Safe to call from every shard at once.
  void EnqueueForEnrichment(std::unique_ptr<CollectorRecord> record,
                            const EnrichmentDestination& destination);
  // EnqueueForEnrichment for every record of a batch, in order, handing
  // them over together.
  void EnqueueAllForEnrichment(RecordList& records, const EnrichmentDestination& destination) {
    enqueueAll(records, destination, true);
  }
  // EnqueueAllForEnrichment unless the queue is busy (its lock taken beyond
  // a short spin): then false, with `records` as they were, for the caller
  // to offer again with later ones. True once handed over (or refused and
  // counted, as EnqueueAllForEnrichment would).
  bool TryEnqueueAllForEnrichment(RecordList& records, const EnrichmentDestination& destination) {
    return enqueueAll(records, destination, false);
  }
  // The workers' queue once started (for tests).
  std::shared_ptr<EnrichmentWorkQueue> WorkQueueForTests() {
    std::lock_guard lock(enrichmentMu_);
    return enrichmentQueue_;
  }

  // Ends the workers and the DNS cache's janitor. Idempotent. Queued records
  // are still processed (without new DNS lookups) before it returns; records
  // offered afterwards are processed in the caller. The shards stop first,
  // so that none of theirs arrives after the record queue has closed.
  void Stop();

  // Reverse name of an address from the cache, else from the resolver within
  // the DNS timeout (successes are cached); "" when unknown or with DNS
  // enrichment off. Without a token the pipeline's own context bounds the
  // lookup, which Stop cancels.
  std::string lookupDNSHostname(std::stop_token ctx, std::string_view address);
  std::string lookupDNSHostname(std::string_view address);

  // Records refused by a full queue so far.
  int64_t enrichmentDropCount() const { return enrichmentDropCount_.load(); }

  // The drop decision with the configured lists.
  std::pair<bool, std::string_view> shouldDrop(const CollectorRecord& record) const {
    return shouldDropWithRules(record, dropVOs_, dropPathPrefixes_);
  }
  // The WLCG selection with the configured lists.
  bool matchesWLCG(const CollectorRecord& record) const {
    return matchesWLCGWithRules(record, wlcgVOs_, wlcgPathPrefixes_);
  }

  // Settings as applied, defaults filled in.
  bool enableDNSEnrichment() const { return enableDNSEnrichment_; }
  std::chrono::nanoseconds dnsTimeout() const { return dnsTimeout_; }
  int enrichmentWorkerCount() const { return enrichmentWorkerCount_; }
  int64_t enrichmentQueueSize() const { return enrichmentQueueSize_; }
  const WLCGMetadata& wlcgMetadata() const { return wlcgMetadata_; }
  const std::vector<std::string>& wlcgVOs() const { return wlcgVOs_; }
  const std::vector<std::string>& wlcgPathPrefixes() const { return wlcgPathPrefixes_; }
  const std::vector<std::string>& dropVOs() const { return dropVOs_; }
  const std::vector<std::string>& dropPathPrefixes() const { return dropPathPrefixes_; }
  // The DNS cache (address -> name); null with enrichment off.
  StateMap<std::string>* dnsCache() const { return dnsCache_.get(); }

 private:
  // Closes the queue, ends the workers once they have emptied it and
  // forgets the queue.
  void stopWorkers();
  void processEnrichmentRequest(EnrichmentRequest request);
  // Enriches and encodes each of a worker's requests and hands the results
  // on; `done` is the worker's scratch space.
  void deliverEnriched(std::vector<EnrichmentRequest>& requests, std::vector<EnrichedRecord>& done);
  // The record enriched and encoded; none when it is dropped or fails to encode.
  std::optional<EnrichedRecord> enrich(EnrichmentRequest& request);
  // Counts and logs a record the work queue refused (full or closed).
  void countRefused(const EnrichmentWorkQueue& q, bool closed);
  bool enqueueAll(RecordList& records, const EnrichmentDestination& destination, bool wait);

  bool enableDNSEnrichment_;
  std::chrono::nanoseconds dnsTimeout_;
  int enrichmentWorkerCount_;
  int64_t enrichmentQueueSize_;
  WLCGMetadata wlcgMetadata_;
  std::vector<std::string> wlcgVOs_;
  std::vector<std::string> wlcgPathPrefixes_;
  std::vector<std::string> dropPathPrefixes_;
  std::vector<std::string> dropVOs_;

  std::unique_ptr<StateMap<std::string>> dnsCache_;
  std::unique_ptr<Janitor> dnsJanitor_;  // with the DNS cache
  std::shared_ptr<DNSResolver> dnsResolver_;
  std::vector<std::unique_ptr<RecordEnricher>> enrichers_;
  DNSRecordEnricher* dnsEnricher_ = nullptr;  // one of enrichers_; null with DNS off
  common::Context ctx_;

  // The queue is forgotten by Stop, under the lock, so a later record is
  // processed in the caller. Every packet loop takes the lock for every
  // batch: it has a cache line of its own, away from what the workers read
  // for every record above.
  alignas(64) std::mutex enrichmentMu_;
  std::shared_ptr<EnrichmentWorkQueue> enrichmentQueue_;
  std::vector<std::jthread> enrichmentWG_;
  bool started_ = false;
  alignas(64) std::atomic<int64_t> enrichmentDropCount_{0};
};

}  // namespace corvane::collector
