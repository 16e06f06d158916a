#include "collector/enrichment.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "collector/address.h"
#include "collector/correlator.h"
#include "collector/wlcg.h"
#include "common/spin.h"
#include "common/thread_name.h"
#include "config/defaults.h"
#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::collector {

namespace {

// Records a worker takes at once when enrichment is fast: a few tens of
// microseconds of work per lock of the shared queue.
constexpr size_t kWorkerRun = 32;

// The queue's critical sections are a few dozen instructions, so its lock is
// taken with a short spin (common::lockBriefly): a sleeping waiter makes
// every unlock of the packet loop a system call.
using common::lockBriefly;

}  // namespace

// ---- work queue ----

EnrichmentWorkQueue::EnrichmentWorkQueue(int64_t capacity)
    : capacity_(static_cast<size_t>(capacity > 0 ? capacity : config::kDefaultEnrichmentQueueSize)) {
  ops::M().enrichment_queue_size.Set(0);
}

std::unique_ptr<EnrichmentWorkQueue> NewEnrichmentWorkQueue(int64_t capacity) {
  return std::make_unique<EnrichmentWorkQueue>(capacity);
}

void EnrichmentWorkQueue::appendLocked(EnrichmentRequest&& request) {
  if (pages_.empty() || pages_.back().items.size() == pages_.back().items.capacity()) {
    Page& p = pages_.emplace_back();
    if (spare_.capacity() > 0) {
      p.items = std::move(spare_);
      spare_ = std::vector<EnrichmentRequest>();
    } else {
      p.items.reserve(std::min(kPageSize, capacity_ - size_));
    }
  }
  pages_.back().items.push_back(std::move(request));
  ++size_;
  sizeHint_.store(size_, std::memory_order_relaxed);
}

size_t EnrichmentWorkQueue::wakesNeededLocked() const {
  if (spinning_ || sleeping_ == 0) return 0;
  // With slow enrichers (DNS) a busy worker may be away for a lookup's whole
  // timeout, so any backlog beyond the busy ones wakes sleepers at once.
  if (wakeForBacklog_) {
    return size_ > busy_ ? std::min(static_cast<size_t>(sleeping_), size_ - busy_) : 0;
  }
  // Otherwise the packet loop wakes a worker only when none is awake: a
  // watching or busy worker takes the record, and a worker that finds a
  // backlog wakes the next one itself (see dequeue), so the loop rarely pays
  // for a wake-up.
  return busy_ == 0 ? 1 : 0;
}

EnrichmentWorkQueue::EnqueueResult EnrichmentWorkQueue::Enqueue(EnrichmentRequest request) {
  EnqueueResult r;
  bool wake = false;
  {
    std::unique_lock lock(mu_, std::defer_lock);
    lockBriefly(lock);
    if (closed_) {
      r.closed = true;
    } else if (size_ < capacity_) {
      appendLocked(std::move(request));
      r.accepted = true;
      wake = wakesNeededLocked() > 0;
    }
    ops::M().enrichment_queue_size.Set(static_cast<double>(size_));
  }
  if (wake) notEmpty_.notify_one();
  return r;
}

EnrichmentWorkQueue::EnqueueResult EnrichmentWorkQueue::enqueueBatch(
    std::vector<EnrichmentRequest>& requests, size_t* taken, bool wait) {
  EnqueueResult r;
  size_t wakes = 0;
  *taken = 0;
  {
    std::unique_lock lock(mu_, std::defer_lock);
    if (wait) {
      lockBriefly(lock);
    } else if (!common::tryBriefly(lock)) {
      r.busy = true;
      return r;
    }
    if (closed_) {
      r.closed = true;
    } else {
      for (auto& request : requests) {
        if (size_ >= capacity_) break;
        appendLocked(std::move(request));
        ++*taken;
      }
      r.accepted = *taken == requests.size();
      if (*taken > 0) wakes = wakesNeededLocked();
    }
    ops::M().enrichment_queue_size.Set(static_cast<double>(size_));
  }
  if (wakes == 1) {
    notEmpty_.notify_one();
  } else if (wakes > 1) {
    notEmpty_.notify_all();
  }
  return r;
}

bool EnrichmentWorkQueue::waitForRequestLocked(std::unique_lock<std::mutex>& lock) {
  bool spun = false;  // one watch per call, then sleep: an idle worker must not hold a core
  while (size_ == 0) {
    if (closed_) {
      ops::M().enrichment_queue_size.Set(0);
      return false;
    }
    if (!spinning_ && !spun) {
      spun = true;
      // One idle worker at a time watches for the next record without
      // sleeping; the others sleep until there is a backlog to share.
      spinning_ = true;
      lock.unlock();
      // How long is learned from the last watches (common::WatchLength):
      // while records keep coming it sleeps rarely, so the packet loop
      // rarely pays for a wake-up, and a lull costs it microseconds.
      watch_.Watch([&] {
        return sizeHint_.load(std::memory_order_relaxed) > 0 ||
               closedHint_.load(std::memory_order_relaxed);
      });
      lockBriefly(lock);
      spinning_ = false;
      continue;
    }
    ++sleeping_;
    notEmpty_.wait(lock, std::stop_token{}, [&] { return size_ > 0 || closed_; });
    --sleeping_;
  }
  return true;
}

EnrichmentRequest EnrichmentWorkQueue::takeFrontLocked() {
  Page& p = pages_.front();
  EnrichmentRequest out(std::move(p.items[p.head]));
  p.items[p.head] = EnrichmentRequest{};  // the slot no longer owns anything
  ++p.head;
  // A page is filled once: when its last reserved slot has been handed out
  // it is done. It is kept as the next page when there is none spare (its
  // slots own nothing any more), so that a queue that keeps up allocates and
  // frees no page: a page is a large block, and the allocator took up to
  // 13 ms over one, under this lock, while a packet loop waited for it.
  // Others (a backlog shrinking) go back.
  if (p.head == p.items.capacity()) {
    if (spare_.capacity() == 0) {
      spare_ = std::move(p.items);
      spare_.clear();
    }
    pages_.pop_front();
  }
  --size_;
  return out;
}

std::optional<EnrichmentRequest> EnrichmentWorkQueue::Dequeue() {
  std::unique_lock lock(mu_, std::defer_lock);
  lockBriefly(lock);
  if (!waitForRequestLocked(lock)) return std::nullopt;
  std::optional<EnrichmentRequest> out(takeFrontLocked());
  sizeHint_.store(size_, std::memory_order_relaxed);
  ops::M().enrichment_queue_size.Set(static_cast<double>(size_));
  const bool wake = size_ > busy_ && sleeping_ > 0;
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  return out;
}

bool EnrichmentWorkQueue::DequeueSome(std::vector<EnrichmentRequest>& out, size_t max,
                                      bool finishedLast) {
  std::unique_lock lock(mu_, std::defer_lock);
  lockBriefly(lock);
  if (finishedLast && busy_ > 0) --busy_;
  if (!waitForRequestLocked(lock)) return false;
  const size_t take = std::min(size_, wakeForBacklog_ ? size_t{1} : std::max<size_t>(max, 1));
  for (size_t i = 0; i < take; ++i) out.push_back(takeFrontLocked());
  sizeHint_.store(size_, std::memory_order_relaxed);
  ops::M().enrichment_queue_size.Set(static_cast<double>(size_));
  ++busy_;
  // A backlog larger than the busy workers can take: let a sleeper share it.
  const bool wake = size_ > busy_ && sleeping_ > 0;
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  return true;
}

void EnrichmentWorkQueue::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closedHint_.store(true, std::memory_order_relaxed);
    ops::M().enrichment_queue_size.Set(static_cast<double>(size_));
  }
  notEmpty_.notify_all();
}

size_t EnrichmentWorkQueue::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

size_t EnrichmentWorkQueue::PageCount() const {
  std::lock_guard lock(mu_);
  return pages_.size();
}

// ---- DNS enricher ----

void DNSRecordEnricher::Enrich(std::stop_token ctx, CollectorRecord& record) {
  if (record.needsDNSEnrichment) {
    std::string name = LookupHostname(ctx, record.enrichmentIP);
    if (!name.empty()) record.UserDomain = extractDomainFromHostname(name);
    record.needsDNSEnrichment = false;
    record.enrichmentIP.clear();
  }
  if (record.needsServerDNS) {
    std::string name = LookupHostname(ctx, record.serverEnrichmentIP);
    if (!name.empty()) record.ServerHostname = std::move(name);
    record.needsServerDNS = false;
    record.serverEnrichmentIP.clear();
  }
}

std::pair<std::string, bool> cachedDNSName(const StateMap<std::string>& cache,
                                           std::string_view address) {
  if (address.empty()) return {std::string(), false};
  if (auto name = cache.Get(address)) {
    ops::Log().Debug("DNS cache hit: {} -> {}", address, *name);
    return {std::move(*name), false};
  }
  ops::Log().Debug("DNS cache miss: {}", address);
  return {std::string(), true};
}

std::string DNSRecordEnricher::LookupHostname(std::stop_token ctx, std::string_view address) {
  auto [cached, needLookup] = cachedDNSName(cache_, address);
  if (!cached.empty() || !needLookup) return cached;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
  std::string name = resolve(std::move(ctx), address, deadline);
  // Failures are not cached: the next record with this address tries again.
  if (!name.empty()) cache_.Set(address, name);
  return name;
}

std::string DNSRecordEnricher::resolve(std::stop_token ctx, std::string_view address,
                                       std::chrono::steady_clock::time_point deadline) {
  if (!isIPText(address)) return {};
  Result<std::vector<std::string>> names =
      ctx.stop_requested() ? Result<std::vector<std::string>>(
                                 Error::Format("lookup {}: operation was canceled", address))
      : resolver_          ? resolver_->LookupAddr(ctx, address, deadline)
                           : Result<std::vector<std::string>>(
                                 Error::Format("lookup {}: no resolver", address));
  if (names && !names->empty()) {
    std::string name = std::move(names->front());
    if (!name.empty() && name.back() == '.') name.pop_back();
    ops::Log().Debug("DNS lookup success: {} -> {}", address, name);
    return name;
  }
  if (names) {
    ops::Log().Debug("DNS lookup failed for {}: {}", address,
                     Error::Format("lookup {}: no such host", address));
  } else {
    ops::Log().Debug("DNS lookup failed for {}: {}", address, names.error());
  }
  return {};
}

// ---- The pipeline ----

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

nanoseconds positiveOr(nanoseconds v, nanoseconds fallback) {
  return v > nanoseconds::zero() ? v : fallback;
}

}  // namespace

EnrichmentPipeline::EnrichmentPipeline(const CorrelatorConfig& s)
    : enableDNSEnrichment_(s.EnableDNSEnrichment),
      dnsTimeout_(positiveOr(s.DNSTimeout, seconds(config::kDefaultDNSTimeoutSeconds))),
      enrichmentWorkerCount_(s.EnrichmentWorkers > 0
                                 ? s.EnrichmentWorkers
                                 : static_cast<int>(config::kDefaultEnrichmentWorkers)),
      enrichmentQueueSize_(s.EnrichmentQueueSize > 0 ? s.EnrichmentQueueSize
                                                     : config::kDefaultEnrichmentQueueSize),
      wlcgMetadata_(s.WLCGMetadata),
      wlcgVOs_(s.WLCGVOs ? *s.WLCGVOs : config::DefaultWLCGVOs()),
      wlcgPathPrefixes_(s.WLCGPathPrefixes ? *s.WLCGPathPrefixes
                                           : config::DefaultWLCGPathPrefixes()),
      dropPathPrefixes_(s.DropPathPrefixes),
      dropVOs_(s.DropVOs),
      dnsResolver_(s.Resolver ? s.Resolver : NewCaresResolver()),
      enrichmentQueue_(NewEnrichmentWorkQueue(enrichmentQueueSize_)) {
  // Slow lookups want every backlog shared at once; without them a worker
  // passes a backlog on itself.
  enrichmentQueue_->SetWakeForBacklog(enableDNSEnrichment_);
  if (!enableDNSEnrichment_) return;
  const nanoseconds ttl = positiveOr(s.DNSCacheTTL, seconds(config::kDefaultDNSCacheTTLSeconds));
  // One cache for every shard: the entry limit is that of each of their
  // maps, and refusals are counted and warned about as theirs are.
  dnsCache_ = std::make_unique<StateMap<std::string>>(
      ttl, s.MaxEntries, s.Clock ? s.Clock : SystemClock(), nullptr,
      RefusalReport{"dns_cache", &ops::M().state_refused.WithLabel("dns_cache")});
  dnsJanitor_ = std::make_unique<Janitor>(SweepIntervalFor(ttl), *dnsCache_);
  auto dns = std::make_unique<DNSRecordEnricher>(*dnsCache_, dnsResolver_, dnsTimeout_);
  dnsEnricher_ = dns.get();
  enrichers_.push_back(std::move(dns));
}

EnrichmentPipeline::~EnrichmentPipeline() { Stop(); }

Status EnrichmentPipeline::Start() {
  std::unique_lock lock(enrichmentMu_);
  if (started_ || !enrichmentQueue_) return Ok();
  started_ = true;
  const int count = enrichmentWorkerCount_ > 0 ? enrichmentWorkerCount_ : 1;
  enrichmentWG_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    try {
      enrichmentWG_.emplace_back([this, q = enrichmentQueue_, i] {
        common::NameThisThread("enrich-" + std::to_string(i + 1));
        // A run at a time: one lock to take it, one to hand its results on.
        std::vector<EnrichmentRequest> taken;
        taken.reserve(kWorkerRun);
        std::vector<EnrichedRecord> done;
        done.reserve(kWorkerRun);
        for (bool finished = false; q->DequeueSome(taken, kWorkerRun, finished); finished = true) {
          deliverEnriched(taken, done);
          taken.clear();
        }
      });
    } catch (const std::system_error& e) {
      // The machine gives no more threads: say which setting asked for them.
      lock.unlock();
      Stop();
      return Error::Format("Failed to start enrichment worker {} of {} (state.enrichment_workers): {}",
                           i + 1, count, e.what());
    }
  }
  ops::Log().Info("Started {} enrichment workers", count);
  return Ok();
}

void EnrichmentPipeline::Stop() {
  stopWorkers();
  if (dnsJanitor_) dnsJanitor_->Stop();
}

void EnrichmentPipeline::stopWorkers() {
  std::shared_ptr<EnrichmentWorkQueue> q;
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(enrichmentMu_);
    q = enrichmentQueue_;
    workers.swap(enrichmentWG_);
  }
  if (q) q->Close();
  // Workers finish what is queued; DNS lookups end now, deliveries still
  // wait for room.
  ctx_.Cancel();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
  // Whatever no worker took (none was started) is processed here, so that
  // a stop loses nothing it had accepted.
  if (q) {
    while (auto request = q->Dequeue()) processEnrichmentRequest(std::move(*request));
  }
  std::lock_guard lock(enrichmentMu_);
  enrichmentQueue_.reset();
}

void EnrichmentPipeline::EnqueueForEnrichment(std::unique_ptr<CollectorRecord> record,
                                              const EnrichmentDestination& destination) {
  if (!record || !destination.Results) return;
  std::shared_ptr<EnrichmentWorkQueue> q;
  {
    std::lock_guard lock(enrichmentMu_);
    q = enrichmentQueue_;
  }
  if (!q) {
    processEnrichmentRequest(EnrichmentRequest{std::move(record), destination});
    return;
  }
  const auto r = q->Enqueue(EnrichmentRequest{std::move(record), destination});
  if (!r.accepted) countRefused(*q, r.closed);
}

void EnrichmentPipeline::countRefused(const EnrichmentWorkQueue& q, bool closed) {
  if (closed) {
    ops::Log().Debug("enrichment queue closed; dropping record");
    return;
  }
  ops::M().enrichment_queue_dropped.Inc();
  const int64_t dropped = enrichmentDropCount_.fetch_add(1) + 1;
  if (IsPowerOfTen(dropped)) {
    ops::Log().Warning("enrichment queue full (capacity {}); {} records dropped total",
                       q.Capacity(), dropped);
  }
}

bool EnrichmentPipeline::enqueueAll(RecordList& records, const EnrichmentDestination& destination,
                                    bool wait) {
  if (records.empty() || !destination.Results) return true;
  if (wait && records.size() == 1) {
    EnqueueForEnrichment(std::move(records[0]), destination);
    return true;
  }
  std::shared_ptr<EnrichmentWorkQueue> q;
  {
    std::unique_lock lock(enrichmentMu_, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!common::tryBriefly(lock)) {
      return false;
    }
    q = enrichmentQueue_;
  }
  std::vector<EnrichmentRequest> requests;
  requests.reserve(records.size());
  for (auto& r : records) {
    if (r) requests.push_back(EnrichmentRequest{std::move(r), destination});
  }
  if (!q) {
    for (auto& r : requests) processEnrichmentRequest(std::move(r));
    return true;
  }
  size_t taken = 0;
  const auto res = wait ? q->EnqueueBatch(requests, &taken) : q->TryEnqueueBatch(requests, &taken);
  if (res.busy) {
    // Nothing was taken: the records go back to the caller, in order.
    records.clear();
    for (auto& r : requests) records.push_back(std::move(r.record));
    return false;
  }
  for (size_t i = taken; i < requests.size(); ++i) countRefused(*q, res.closed);
  return true;
}

void EnrichmentPipeline::processEnrichmentRequest(EnrichmentRequest request) {
  std::optional<EnrichedRecord> done = enrich(request);
  // Delivery waits for the publisher, also while stopping: the publisher
  // drains the results queue until its owner closes it, which happens only
  // after Stop has returned, so waiting here loses nothing and cannot hang a
  // stop for longer than the outputs take. (Giving up on a full queue at stop
  // would drop the backlog of every replay and every orderly shutdown.)
  if (done) request.destination.Results->Send(std::move(*done));
}

void EnrichmentPipeline::deliverEnriched(std::vector<EnrichmentRequest>& requests,
                                         std::vector<EnrichedRecord>& done) {
  // Results go on in runs that share a results queue (in a collector, all of
  // them), each run with one hand-over; they wait as processEnrichmentRequest's do.
  RecordQueue* results = nullptr;
  for (auto& request : requests) {
    RecordQueue* to = request.destination.Results.get();
    if (to != results && !done.empty()) {
      results->SendAll(std::span(done));
      done.clear();
    }
    results = to;
    if (auto d = enrich(request)) done.push_back(std::move(*d));
  }
  if (!done.empty()) results->SendAll(std::span(done));
  done.clear();
}

std::optional<EnrichedRecord> EnrichmentPipeline::enrich(EnrichmentRequest& request) {
  std::unique_ptr<CollectorRecord> record = std::move(request.record);
  if (!record) return std::nullopt;
  if (auto [drop, reason] = shouldDrop(*record); drop) {
    ops::M().records_dropped.WithLabel(reason).Inc();
    return std::nullopt;
  }
  for (auto& enricher : enrichers_) enricher->Enrich(ctx_.Token(), *record);

  Result<std::string> payload{std::string()};
  std::string exchange;
  if (matchesWLCG(*record)) {
    // Straight from the record, without copying its texts into a WLCG record.
    payload = ConvertToWLCGJSON(*record, wlcgMetadata_.Producer, wlcgMetadata_.Type,
                                wlcgMetadata_.GStreamProducer);
    exchange = request.destination.WLCGExchange;
  } else {
    payload = record->ToJSON();
  }
  if (!payload) {
    ops::Log().Error("failed to encode enriched record: {}", payload.error());
    return std::nullopt;
  }
  return EnrichedRecord{std::move(*payload), std::move(exchange), record->StartTime,
                        record->EndTime};
}

// ---- The pipeline: DNS ----

std::string EnrichmentPipeline::lookupDNSHostname(std::string_view address) {
  return lookupDNSHostname(ctx_.Token(), address);
}

std::string EnrichmentPipeline::lookupDNSHostname(std::stop_token ctx, std::string_view address) {
  if (!dnsEnricher_) return {};
  return dnsEnricher_->LookupHostname(std::move(ctx), address);
}

}  // namespace corvane::collector
