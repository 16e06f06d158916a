// The enrichment pipeline between the packet loop and the record publisher:
// a bounded, paged work queue that never blocks the packet loop, the record
// enrichers the workers apply (reverse DNS), and the encoded result handed to
// the publisher. The Correlator owns the queue and its workers.
#pragma once

#include <atomic>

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
#include <vector>

#include "collector/record.h"
#include "common/channel.h"

namespace corvane::collector {

class Correlator;

// One finished record on its way to the outputs.
struct EnrichedRecord {
  std::unique_ptr<CollectorRecord> Record;  // null when absent
  std::string Payload;                      // the JSON bytes
  std::string Exchange;  // the WLCG exchange for WLCG-form payloads; empty otherwise
};

using RecordQueue = common::Channel<EnrichedRecord>;

struct EnrichmentDestination {
  std::shared_ptr<RecordQueue> Results;
  std::string WLCGExchange;
};

struct enrichmentRequest {
  std::unique_ptr<CollectorRecord> record;
  EnrichmentDestination destination;
};

// FIFO of enrichment requests with a fixed capacity. Storage grows and
// shrinks in pages of at most 4096 requests, so a large capacity costs
// memory only while a backlog exists. Keeps "corvane_enrichment_queue_size"
// up to date.
class enrichmentWorkQueue {
 public:
  static constexpr size_t kPageSize = 4096;

  struct EnqueueResult {
    bool accepted = false;
    bool closed = false;
  };

  // A capacity of 0 or less means 1000000.
  explicit enrichmentWorkQueue(int64_t capacity);

  // Never waits: a full or closed queue refuses the request (which is then
  // destroyed with the call).
  EnqueueResult Enqueue(enrichmentRequest request);
  // Enqueue for several requests under one lock and with at most the wake-ups
  // the backlog needs: the front `*taken` of `requests` were accepted (moved
  // from); the rest were refused because the queue is full, or closed.
  EnqueueResult EnqueueBatch(std::vector<enrichmentRequest>& requests, size_t* taken);
  // Whether a backlog beyond the busy workers wakes sleepers at once (slow
  // enrichment such as DNS) or is passed on by the workers themselves (fast
  // enrichment: fewer wake-ups for the packet loop).
  void SetWakeForBacklog(bool on) {
    std::lock_guard lock(mu_);
    wakeForBacklog_ = on;
  }
  // Waits for a request; empty once the queue is closed and drained.
  std::optional<enrichmentRequest> Dequeue() { return dequeue(false, false); }
  // Dequeue for a worker loop: `finishedOne` says the caller is done with
  // the request it took last. Knowing how many workers are busy lets Enqueue
  // skip waking a sleeper when a busy worker will be back for the record
  // within microseconds.
  std::optional<enrichmentRequest> DequeueNext(bool finishedOne) {
    return dequeue(true, finishedOne);
  }
  // Refuses new requests and wakes every waiting worker; queued requests
  // are still handed out.
  void Close();

  size_t Size() const;
  size_t Capacity() const { return capacity_; }
  // Pages currently allocated (for tests of the paging).
  size_t PageCount() const;

 private:
  struct Page {
    std::vector<enrichmentRequest> items;  // reserved to the page's room once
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
  size_t busy_ = 0;  // workers (DequeueNext callers) processing a request
  bool wakeForBacklog_ = true;
  std::optional<enrichmentRequest> dequeue(bool counted, bool finishedOne);
  void appendLocked(enrichmentRequest&& request);
  // How many sleeping workers the queue's backlog calls for now.
  size_t wakesNeededLocked() const;
  bool spinning_ = false;  // an idle worker is watching sizeHint_
  std::atomic<size_t> sizeHint_{0};
  std::atomic<bool> closedHint_{false};
  size_t capacity_;
};

std::unique_ptr<enrichmentWorkQueue> newEnrichmentWorkQueue(int64_t capacity);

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
// record was built).
class dnsRecordEnricher : public RecordEnricher {
 public:
  explicit dnsRecordEnricher(Correlator& correlator) : correlator_(correlator) {}
  void Enrich(std::stop_token ctx, CollectorRecord& record) override;
  std::string_view Name() const override { return "dns"; }

 private:
  Correlator& correlator_;
};

}  // namespace corvane::collector
