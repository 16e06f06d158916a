// The Correlator remembers what each server said about its users, dictionary
// ids, identity and open files, and turns every file close into one
// CollectorRecord. All state is per server (keys start with the server ID)
// and expires on its own. The records go on to the enrichment pipeline
// (enrichment.h), whose DNS cache their construction reads.
//
// Where each part lives: correlator.cpp the state and the packet handlers,
// correlated_record.cpp the record built for a close, gstream_events.cpp the
// g-stream packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
#include "common/error.h"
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

  // The events of a g-stream packet stamped with their server's identity,
  // and the stream type; empty with type 0 for other packets.
  GStreamEvents ProcessGStreamPacket(const parser::Packet& packet);

  // Ends all background work (the maps' janitor). Idempotent.
  void Stop();

  size_t GetStateSize() const { return stateMap_.Size(); }
  size_t GetUserMapSize() const { return userMap_.Size(); }

  // Cache-only reverse name of an address, from the enrichment pipeline's
  // DNS cache: {name, false} on a hit, {"", true} on a miss, {"", false}
  // without DNS enrichment or for an empty address.
  std::pair<std::string, bool> enrichWithDNSSync(std::string_view address) const;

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

  std::shared_ptr<const collector::Clock> clock_;
  EnrichmentPipeline* pipeline_;  // where g-stream servers are named; may be null
  const StateMap<std::string>* dnsCache_;  // the pipeline's; null without DNS enrichment
  StateMap<OpenFile> stateMap_;
  StateMap<std::shared_ptr<UserState>> userMap_;
  StateMap<DictValue> dictMap_;
  StateMap<std::shared_ptr<const parser::ServerInfo>> serverMap_;
  Janitor janitor_;  // sweeps the four maps above
  bool stopped_ = false;

  // Packet-loop scratch (ProcessPacket has a single caller): the key texts
  // of the packet at hand, rebuilt in place so lookups allocate nothing, and
  // what is remembered between packets and within one.
  std::string keyA_;
  std::string keyB_;
  PacketCaches caches_;
  PacketScope packet_;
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
  std::optional<std::vector<std::string>> WLCGVOs;
  std::optional<std::vector<std::string>> WLCGPathPrefixes;
  std::vector<std::string> DropPathPrefixes;
  std::vector<std::string> DropVOs;
  // Where the correlator, the pipeline and their maps read the time; the
  // real clocks when absent.
  std::shared_ptr<const collector::Clock> Clock;
  // Reverse lookups for DNS enrichment (the pipeline's); the c-ares resolver
  // when absent.
  std::shared_ptr<DNSResolver> Resolver;
  // The enrichment pipeline the correlator's records go to: its DNS cache
  // answers record construction, its lookups name g-stream servers. It must
  // outlive the correlator. Null: no names from DNS.
  EnrichmentPipeline* Pipeline = nullptr;
  // Entry counts shared with the other shards; null: this correlator alone.
  std::shared_ptr<ShardEntryCounts> EntryCounts;
};

// Applies the defaults of CorrelatorConfig and starts the maps' janitor.
std::unique_ptr<Correlator> NewCorrelatorWithConfig(CorrelatorConfig settings);

// `count` correlators (at least one) with one MaxEntries limit, all handing
// their records to settings.Pipeline: the correlation shards of one
// collector. They may be stopped in any order, before the pipeline.
std::vector<std::unique_ptr<Correlator>> NewCorrelatorShards(CorrelatorConfig settings,
                                                             size_t count);

}  // namespace corvane::collector
