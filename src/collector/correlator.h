// The Correlator remembers what each server said about its users, dictionary
// ids, identity and open files, and turns every file close into one
// CollectorRecord. All state is per server (keys start with the server ID)
// and expires on its own. It also owns the enrichment pipeline that takes
// the records on to the outputs (filter, reverse DNS, WLCG form, encoding).
//
// Where each part lives: correlator.cpp the state and the packet handlers,
// correlated_record.cpp the record built for a close, enrichment.cpp the
// pipeline and the DNS cache, gstream_events.cpp the g-stream packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collector/clock.h"
#include "collector/correlation_state.h"
#include "collector/dns_resolver.h"
#include "collector/enrichment.h"
#include "collector/gstream_events.h"
#include "collector/janitor.h"
#include "collector/key_builder.h"
#include "collector/map_info.h"
#include "collector/packet_caches.h"
#include "collector/record.h"
#include "collector/state_map.h"
#include "collector/wlcg.h"
#include "common/context.h"
#include "common/error.h"
#include "ops/log.h"
#include "parser/packet.h"

namespace corvane::collector {

struct CorrelatorConfig;

class Correlator {
 public:
  explicit Correlator(CorrelatorConfig settings);
  ~Correlator();
  Correlator(const Correlator&) = delete;
  Correlator& operator=(const Correlator&) = delete;

  // Updates state from one parsed non-g-stream packet and returns the records
  // its close records produced. Cannot fail: every record kind either
  // changes state or is ignored, and the open-file map is typed, so the
  // "invalid state type" of a loosely typed store never arises.
  RecordList ProcessPacket(const parser::Packet& packet);

  // Hands a record to the enrichment workers without waiting; a full queue
  // drops it (counted). Null records and destinations without a results
  // queue are ignored.
  void EnqueueForEnrichment(std::unique_ptr<CollectorRecord> record,
                            const EnrichmentDestination& destination);
  // EnqueueForEnrichment for every record of one packet, in order, handing
  // them over together.
  void EnqueueAllForEnrichment(RecordList& records,
                               const EnrichmentDestination& destination);

  // The events of a g-stream packet stamped with their server's identity,
  // and the stream type; empty with type 0 for other packets.
  GStreamEvents ProcessGStreamPacket(const parser::Packet& packet);

  // Ends all background work. Idempotent. Queued records are still
  // processed (without new DNS lookups) before it returns; records offered
  // afterwards are processed in the caller.
  void Stop();

  size_t GetStateSize() const { return stateMap_.Size(); }
  size_t GetUserMapSize() const { return userMap_.Size(); }

  // ---- The enrichment pipeline (enrichment.cpp) ----

  // Reverse name of an address from the cache, else from the resolver within
  // the DNS timeout (successes are cached); "" when unknown. Without a token
  // the correlator's own context bounds the lookup.
  std::string lookupDNSHostname(std::stop_token ctx, std::string_view address);
  std::string lookupDNSHostname(std::string_view address);
  // Cache-only reverse name of an address: {name, false} on a hit, {"", true}
  // on a miss, {"", false} with enrichment off or an empty address.
  std::pair<std::string, bool> enrichWithDNSSync(std::string_view address) const;
  // Starts the enrichment workers; done by the constructor, later calls do
  // nothing.
  void startEnrichmentWorkers();
  // Records refused by a full enrichment queue so far.
  int64_t enrichmentDropCount() const {
    return pipeline_ ? pipeline_->enrichmentDropCount() : enrichmentDropCount_.load();
  }

  // The drop decision with this correlator's lists.
  std::pair<bool, std::string_view> shouldDrop(const CollectorRecord& record) const {
    return shouldDropWithRules(record, dropVOs_, dropPathPrefixes_);
  }
  // The WLCG selection with this correlator's lists.
  bool matchesWLCG(const CollectorRecord& record) const {
    return matchesWLCGWithRules(record, wlcgVOs_, wlcgPathPrefixes_);
  }

  // Settings as applied, defaults filled in.
  bool enableDNSEnrichment() const { return enableDNSEnrichment_; }
  std::chrono::nanoseconds dnsTimeout() const { return dnsTimeout_; }
  int enrichmentWorkerCount() const { return enrichmentWorkerCount_; }
  int64_t enrichmentQueueSize() const { return enrichmentQueueSize_; }
  const collector::WLCGMetadata& wlcgMetadata() const { return wlcgMetadata_; }
  const std::vector<std::string>& wlcgVOs() const { return wlcgVOs_; }
  const std::vector<std::string>& wlcgPathPrefixes() const { return wlcgPathPrefixes_; }
  const std::vector<std::string>& dropVOs() const { return dropVOs_; }
  const std::vector<std::string>& dropPathPrefixes() const { return dropPathPrefixes_; }
  ops::Logger& logger() const { return *logger_; }
  // The DNS cache (address -> name); null with enrichment off.
  StateMap<std::string>* dnsCache() const {
    return pipeline_ ? pipeline_->dnsCache() : dnsCache_.get();
  }

 private:
  // ---- Packet handlers (correlator.cpp) ----
  void handleServerInfo(const parser::ServerInfo& info, const std::string& serverID);
  void handleDictIDRecord(const parser::MapRecord& record, const std::string& serverID,
                          uint8_t code);
  // The three kinds of map record that name a user ("d", "i", "U").
  void storePath(const parser::MapRecord& record, const std::string& serverID,
                 const std::optional<std::string_view>& path, SharedUserInfo identity);
  void storeAppInfo(const parser::MapRecord& record, const std::string& serverID,
                    std::string_view appInfo, const SharedUserInfo& identity);
  void storeExperimentActivity(const std::string& serverID, std::string_view eaInfo,
                               SharedUserInfo identity);
  void handleUserRecord(const parser::UserRecord& record, const std::string& serverID);
  void handleTokenRecord(const parser::UserRecord& record, const std::string& serverID);
  void handleFileOpen(const parser::Packet& packet, const std::string& serverID,
                      int64_t beginTime, const parser::FileOpenRecord& open);
  // Appends the close's record to out.
  void handleFileClose(const parser::Packet& packet, const std::string& serverID,
                         int64_t beginTime, int64_t endTime, const parser::FileCloseRecord& close,
                         RecordList& out);
  void handleDisconnect(const std::string& serverID, const parser::FileDisconnectRecord& disc);
  // Drops from state.DictIDs the ids whose dictionary entry is gone or names
  // someone else; true while one is left. Uses keyA_.
  bool pruneDictIDs(UserState& state, const std::string& serverID,
                    const parser::UserInfo& identity);
  int64_t unixNow() const;

  // ---- The record of a close (correlated_record.cpp) ----
  std::shared_ptr<const UserState> getUserInfo(uint32_t userID, uint32_t fileID,
                                               const std::string& serverID);
  // Both fill a fresh record in place (in the result list) to spare moves.
  void createCorrelatedRecord(FileState& state, const parser::Packet& packet,
                              const std::string& serverID, int64_t endTime,
                              const parser::FileCloseRecord& close, CollectorRecord& r);
  void createStandaloneCloseRecord(const parser::Packet& packet, const std::string& serverID,
                                   int64_t beginTime, int64_t endTime,
                                   const parser::FileCloseRecord& close, CollectorRecord& r);
  void fillUser(const UserState* user, uint32_t userID, CollectorRecord& r);
  void fillServer(const parser::Packet& packet, const std::string& serverID, CollectorRecord& r);

  // ---- The enrichment pipeline (enrichment.cpp) ----
  void stopEnrichment();
  void processEnrichmentRequest(EnrichmentRequest request);
  // Enriches and encodes each of a worker's requests and hands the results
  // on; `done` is the worker's scratch space.
  void deliverEnriched(std::vector<EnrichmentRequest>& requests, std::vector<EnrichedRecord>& done);
  // The record enriched and encoded; none when it is dropped or fails to encode.
  std::optional<EnrichedRecord> enrich(EnrichmentRequest& request);
  // Counts and logs a record the work queue refused (full or closed).
  void countRefused(const EnrichmentWorkQueue& q, bool closed);

  std::shared_ptr<const collector::Clock> clock_;
  Correlator* pipeline_;  // the shard that owns enrichment; null when this one does
  std::shared_ptr<ops::Logger> logger_;  // before the maps: they warn through it
  StateMap<OpenFile> stateMap_;
  StateMap<std::shared_ptr<UserState>> userMap_;
  StateMap<DictValue> dictMap_;
  StateMap<std::shared_ptr<const parser::ServerInfo>> serverMap_;
  Janitor janitor_;  // sweeps the four maps above
  bool enableDNSEnrichment_;
  std::unique_ptr<StateMap<std::string>> dnsCache_;
  std::unique_ptr<Janitor> dnsJanitor_;  // with the DNS cache
  std::chrono::nanoseconds dnsTimeout_;
  int enrichmentWorkerCount_;
  int64_t enrichmentQueueSize_;
  collector::WLCGMetadata wlcgMetadata_;
  std::vector<std::string> wlcgVOs_;
  std::vector<std::string> wlcgPathPrefixes_;
  std::vector<std::string> dropPathPrefixes_;
  std::vector<std::string> dropVOs_;
  bool stopped_ = false;

  // Packet-loop scratch (ProcessPacket has a single caller): the key texts
  // of the packet at hand, rebuilt in place so lookups allocate nothing, and
  // what is remembered between packets and within one.
  std::string keyA_;
  std::string keyB_;
  PacketCaches caches_;
  PacketScope packet_;

  // Enrichment pipeline. The queue is forgotten by Stop, under the lock, so
  // a later record is processed in the caller.
  std::shared_ptr<DNSResolver> dnsResolver_;
  std::mutex enrichmentMu_;
  std::shared_ptr<EnrichmentWorkQueue> enrichmentQueue_;
  std::vector<std::unique_ptr<RecordEnricher>> enrichers_;
  DNSRecordEnricher* dnsEnricher_ = nullptr;  // one of enrichers_; null with DNS off
  std::vector<std::jthread> enrichmentWG_;
  std::atomic<int64_t> enrichmentDropCount_{0};
  common::Context ctx_;
};

// The entry counts the same map of every correlation shard shares, so that
// MaxEntries bounds the whole collector and not each shard.
struct ShardEntryCounts {
  using Count = std::shared_ptr<std::atomic<int64_t>>;
  Count files = std::make_shared<std::atomic<int64_t>>(0);
  Count users = std::make_shared<std::atomic<int64_t>>(0);
  Count dict = std::make_shared<std::atomic<int64_t>>(0);
  Count servers = std::make_shared<std::atomic<int64_t>>(0);
};

// A value that is not positive, or a list that is absent, takes the default
// the configuration has for it (config/defaults.h).
struct CorrelatorConfig {
  std::chrono::nanoseconds EntryTTL{0};
  int64_t MaxEntries = 0;  // every map, the DNS cache included; 0 means unlimited
  bool EnableDNSEnrichment = false;
  std::chrono::nanoseconds DNSCacheTTL{0};
  std::chrono::nanoseconds DNSTimeout{0};
  int EnrichmentWorkers = 0;
  int64_t EnrichmentQueueSize = 0;
  collector::WLCGMetadata WLCGMetadata;
  std::shared_ptr<ops::Logger> Logger;  // info level on stderr when absent
  std::optional<std::vector<std::string>> WLCGVOs;
  std::optional<std::vector<std::string>> WLCGPathPrefixes;
  std::vector<std::string> DropPathPrefixes;
  std::vector<std::string> DropVOs;
  // Where the correlator and its maps read the time; the real clocks when
  // absent.
  std::shared_ptr<const collector::Clock> Clock;
  // Reverse lookups for DNS enrichment; the c-ares resolver when absent.
  std::shared_ptr<DNSResolver> Resolver;
  // A correlation shard: the correlator whose enrichment pipeline and DNS
  // cache it uses instead of its own (it starts no workers), which must
  // outlive it and be stopped after it. Null for a correlator of its own.
  Correlator* Pipeline = nullptr;
  // Entry counts shared with the other shards; null: this correlator alone.
  std::shared_ptr<ShardEntryCounts> EntryCounts;
};

// Applies the defaults of CorrelatorConfig and starts the maps' janitor.
std::unique_ptr<Correlator> NewCorrelatorWithConfig(CorrelatorConfig settings);

// `count` correlators (at least one) that share one enrichment pipeline and
// DNS cache, owned by the first, and one MaxEntries limit: the correlation
// shards of one collector. The first must be stopped last.
std::vector<std::unique_ptr<Correlator>> NewCorrelatorShards(CorrelatorConfig settings,
                                                             size_t count);

}  // namespace corvane::collector
