// The enrichment pipeline between the packet loop and the record publisher:
// a bounded, paged work queue that never blocks the packet loop, the record
// enrichers the workers apply (reverse DNS), and the encoded result handed to
// the publisher. The Correlator owns the queue and its workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/dns_resolver.h"
#include "collector/record.h"
#include "collector/state_map.h"
#include "common/channel.h"
#include "common/spin.h"
#include "ops/log.h"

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
// shrinks in pages of at most 4096 requests, so a large capacity costs
// memory only while a backlog exists. Keeps "corvane_enrichment_queue_size"
// up to date.
//
// It is not a common::Channel on purpose: it counts its busy workers and
// wakes none while one of them will be back within microseconds, where the
// channel wakes a sleeping receiver for every value; with five workers that
// made the channel about five times slower here (docs/performance.md, "The
// collector folder reorganised").
class EnrichmentWorkQueue {
 public:
  static constexpr size_t kPageSize = 4096;

  struct EnqueueResult {
    bool accepted = false;
    bool closed = false;
  };

  // A capacity of 0 or less means 1000000.
  explicit EnrichmentWorkQueue(int64_t capacity);

  // Never waits: a full or closed queue refuses the request (which is then
  // destroyed with the call).
  EnqueueResult Enqueue(EnrichmentRequest request);
  // Enqueue for several requests under one lock and with at most the wake-ups
  // the backlog needs: the front `*taken` of `requests` were accepted (moved
  // from); the rest were refused because the queue is full, or closed.
  EnqueueResult EnqueueBatch(std::vector<EnrichmentRequest>& requests, size_t* taken);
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
  // Pages currently allocated (for tests of the paging).
  size_t PageCount() const;

 private:
  struct Page {
    std::vector<EnrichmentRequest> items;  // reserved to the page's room once
    size_t head = 0;                       // next request to hand out
  };

  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::deque<Page> pages_;
  size_t size_ = 0;
  bool closed_ = false;
  // Workers blocked on notEmpty_. A worker spins briefly before it blocks, so
  // while records keep coming Enqueue finds nobody asleep and wakes no one:
  // one wake-up per record would cost more than the record's processing.
  int sleeping_ = 0;
  size_t busy_ = 0;  // workers (DequeueSome callers) processing what they took
  bool wakeForBacklog_ = true;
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
                    std::chrono::nanoseconds timeout, ops::Logger& logger)
      : cache_(cache), resolver_(std::move(resolver)), timeout_(timeout), logger_(logger) {}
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
  ops::Logger& logger_;
};

// Cache-only reverse name of an address: {name, false} on a hit, {"", true}
// on a miss, {"", false} for an empty address.
std::pair<std::string, bool> cachedDNSName(const StateMap<std::string>& cache,
                                           std::string_view address, ops::Logger& logger);

}  // namespace corvane::collector
