// The Correlator remembers what each server said about its users, dictionary
// ids, identity and open files, and turns every file close into one
// CollectorRecord. All state is per server (keys start with the server ID)
// and expires on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "collector/clock.h"
#include "collector/dns_resolver.h"
#include "collector/enrichment.h"
#include "collector/gstream_events.h"
#include "collector/key_builder.h"
#include "collector/record.h"
#include "collector/state_map.h"
#include "collector/wlcg.h"
#include "common/context.h"
#include "common/error.h"
#include "ops/log.h"
#include "parser/packet.h"

namespace corvane::collector {

class Correlator;

// The entry counts the same map of every correlation shard shares, so that
// MaxEntries bounds the whole collector and not each shard.
struct ShardEntryCounts {
  using Count = std::shared_ptr<std::atomic<int64_t>>;
  Count files = std::make_shared<std::atomic<int64_t>>(0);
  Count users = std::make_shared<std::atomic<int64_t>>(0);
  Count dict = std::make_shared<std::atomic<int64_t>>(0);
  Count servers = std::make_shared<std::atomic<int64_t>>(0);
};

struct CorrelatorConfig {
  std::chrono::nanoseconds EntryTTL{0};
  int64_t MaxEntries = 0;  // every map, the DNS cache included; 0 means unlimited
  bool EnableDNSEnrichment = false;
  std::chrono::nanoseconds DNSCacheTTL{0};  // 3600 s when not positive
  std::chrono::nanoseconds DNSTimeout{0};   // 2 s when not positive
  int EnrichmentWorkers = 0;                // 5 when not positive
  int64_t EnrichmentQueueSize = 0;          // 1000000 when not positive
  collector::WLCGMetadata WLCGMetadata;
  std::shared_ptr<ops::Logger> Logger;  // info level on stderr when absent
  // Absent lists take the defaults ["cms"] and ["/store", "/user/dteam"].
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

// An open file, as remembered between its open and its close.
struct FileState {
  uint32_t FileID = 0;
  uint32_t UserID = 0;
  int64_t OpenTime = 0;
  int64_t FileSize = 0;
  std::string Filename;
  std::string ServerID;
  int64_t StreamID = 0;  // never set by the stream
  std::chrono::steady_clock::time_point CreatedAt;
};

// A user as learnt from logins, token, "i" and "U" records. Shared: the user
// map holds a reference and later records update the same object.
struct UserState {
  uint32_t UserID = 0;
  parser::UserInfo UserInfo;
  parser::AuthInfo AuthInfo;
  parser::TokenInfo TokenInfo;
  std::string AppInfo;
  std::string ExperimentCode;
  std::string ActivityCode;
  std::chrono::steady_clock::time_point CreatedAt;
  // The dictionary ids (connections) of the server bound to this user by
  // logins, "i" and "U" records. A client's connections share one identity
  // text, so one disconnect must not take the state from the others.
  std::vector<uint32_t> DictIDs;
};

// The records of one packet, each in its own heap block: the packet loop
// hands them to the enrichment workers as they are, so a record of about a
// kilobyte with two dozen texts is built once and never moved.
using RecordList = std::vector<std::unique_ptr<CollectorRecord>>;

// Identities are shared and immutable, so reading one out of the map copies
// a pointer, not three texts, and every record naming the same identity
// holds the same object.
using SharedUserInfo = std::shared_ptr<const parser::UserInfo>;

// A text in one heap block (length, then bytes) behind one pointer: a
// million open files or dictionary paths each save the 24 extra bytes of a
// std::string.
class CompactText {
 public:
  CompactText() = default;
  explicit CompactText(std::string_view s);
  CompactText(const CompactText& o) : CompactText(o.view()) {}
  CompactText(CompactText&&) noexcept = default;
  CompactText& operator=(CompactText o) noexcept {
    p_.swap(o.p_);
    return *this;
  }
  std::string_view view() const;

 private:
  std::unique_ptr<char[]> p_;
};

// A "d" record's path with the identity it came with (never null).
struct PathInfo {
  CompactText Path;
  SharedUserInfo UserInfo;
};

// What the dictionary map holds under a key: an unparsed map-record text, a
// path entry, or a user identity. All three are pointers, so the value is 24
// bytes: the map holds two entries per open file, and a text held inline
// would make every entry 16 bytes larger for the rare unparsed record.
using SharedText = std::shared_ptr<const std::string>;
using DictValue = std::variant<SharedText, std::shared_ptr<const PathInfo>, SharedUserInfo>;

// This package's reader of protocol/username.pid:sid@host for map records:
// first "@", the last "." before the ":" (as the login record's reader), and
// numbers that never fail.
Result<parser::UserInfo> parseUserInfo(std::string_view text);

// The user id, experiment and activity of a "U" record's &key=value list.
struct EAInfo {
  uint32_t UserID = 0;
  std::string Experiment;
  std::string Activity;
};
EAInfo parseEAInfo(std::string_view text);

// True for 1, 10, 100, ...; false for everything else, 0 and negatives too.
bool IsPowerOfTen(int64_t n);

class Correlator {
 public:
  explicit Correlator(CorrelatorConfig settings);
  ~Correlator();
  Correlator(const Correlator&) = delete;
  Correlator& operator=(const Correlator&) = delete;

  // Updates state from one parsed non-g-stream packet and returns the records
  // its close records produced. The only error is "invalid state type".
  Result<RecordList> ProcessPacket(const parser::Packet& packet);

  // Ends all background work. Idempotent. Queued records are still
  // processed (without new DNS lookups) before it returns; records offered
  // afterwards are processed in the caller.
  void Stop();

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
  // Reverse name of an address from the cache, else from the resolver within
  // the DNS timeout (successes are cached); "" when unknown. Without a token
  // the correlator's own context bounds the lookup.
  std::string lookupDNSHostname(std::stop_token ctx, std::string_view address);
  std::string lookupDNSHostname(std::string_view address);
  // Starts the enrichment workers; done by the constructor, later calls do
  // nothing.
  void startEnrichmentWorkers();
  // Records refused by a full enrichment queue so far.
  int64_t enrichmentDropCount() const {
    return pipeline_ ? pipeline_->enrichmentDropCount() : enrichmentDropCount_.load();
  }

  size_t GetStateSize() const { return stateMap_.Size(); }
  size_t GetUserMapSize() const { return userMap_.Size(); }

  // The drop decision with this correlator's lists.
  std::pair<bool, std::string_view> shouldDrop(const CollectorRecord& record) const {
    return shouldDropWithRules(record, dropVOs_, dropPathPrefixes_);
  }
  // The WLCG selection with this correlator's lists.
  bool matchesWLCG(const CollectorRecord& record) const {
    return matchesWLCGWithRules(record, wlcgVOs_, wlcgPathPrefixes_);
  }

  // Cache-only reverse name of an address: {name, false} on a hit, {"", true}
  // on a miss, {"", false} with enrichment off or an empty address.
  std::pair<std::string, bool> enrichWithDNSSync(std::string_view address) const;

  // Settings as applied, for the enrichment pipeline.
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
  // What the open-file map stores. The server ID is part of the key, so it is
  // not stored again; the stream id is always 0.
  struct OpenFile {
    uint32_t FileID;
    uint32_t UserID;
    int64_t OpenTime;
    int64_t FileSize;
    CompactText Filename;
    std::chrono::steady_clock::time_point CreatedAt;
  };

  void handleServerInfo(const parser::ServerInfo& info, const std::string& serverID);
  void handleDictIDRecord(const parser::MapRecord& record, const std::string& serverID,
                          uint8_t code);
  void handleUserRecord(const parser::UserRecord& record, const std::string& serverID);
  void handleFileOpen(const parser::Packet& packet, const std::string& serverID,
                      int64_t beginTime, const parser::FileOpenRecord& open);
  // Appends the close's record to out.
  Status handleFileClose(const parser::Packet& packet, const std::string& serverID,
                         int64_t beginTime, int64_t endTime, const parser::FileCloseRecord& close,
                         RecordList& out);
  void handleDisconnect(const std::string& serverID, const parser::FileDisconnectRecord& disc);
  // Drops from state.DictIDs the ids whose dictionary entry is gone or names
  // someone else; true while one is left. Uses keyA_.
  bool pruneDictIDs(UserState& state, const std::string& serverID,
                    const parser::UserInfo& identity);
  std::shared_ptr<const UserState> getUserInfo(uint32_t userID, uint32_t fileID,
                                               const std::string& serverID);
  // Both fill a fresh record in place (in the result list) to spare moves.
  void createCorrelatedRecord(FileState& state, const parser::Packet& packet,
                              const std::string& serverID, int64_t endTime,
                              const parser::FileCloseRecord& close, CollectorRecord& r);
  void createStandaloneCloseRecord(const parser::Packet& packet, const std::string& serverID,
                                   int64_t beginTime, int64_t endTime,
                                   const parser::FileCloseRecord& close, CollectorRecord& r);

  int64_t unixNow() const;

  // The identity a map record's first line names, shared with earlier
  // records of the same text; null when the text does not parse.
  SharedUserInfo internIdentity(std::string_view text);
  // BuildUserInfoKey into buf, with the identity's part of the text
  // remembered per shared identity.
  std::string_view userInfoKey(std::string& buf, std::string_view serverID,
                               const SharedUserInfo& identity);

  void stopEnrichment();
  void processEnrichmentRequest(enrichmentRequest request);
  // Counts and logs a record the work queue refused (full or closed).
  void countRefused(const enrichmentWorkQueue& q, bool closed);
  std::string resolveDNS(std::stop_token ctx, std::string_view address,
                         std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<const collector::Clock> clock_;
  Correlator* pipeline_;  // the shard that owns enrichment; null when this one does
  StateMap<OpenFile> stateMap_;
  StateMap<std::shared_ptr<UserState>> userMap_;
  StateMap<DictValue> dictMap_;
  StateMap<std::shared_ptr<const parser::ServerInfo>> serverMap_;
  std::shared_ptr<ops::Logger> logger_;
  bool enableDNSEnrichment_;
  std::unique_ptr<StateMap<std::string>> dnsCache_;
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
  // of the packet at hand, rebuilt in place so lookups allocate nothing.
  std::string keyA_;
  std::string keyB_;
  // Recently seen identity texts: a server sends the same user line with
  // every file it opens for that user, and parsing it once saves the three
  // texts and the shared block each time.
  struct InternedIdentity {
    std::string text;
    SharedUserInfo info;
  };
  static constexpr size_t kInternedIdentities = 4096;
  std::vector<InternedIdentity> identities_{kInternedIdentities};
  // protocol/username.pid:sid@host of recently used shared identities.
  struct IdentityKeyText {
    SharedUserInfo info;  // held so that the address is not reused
    std::string text;
  };
  std::vector<IdentityKeyText> identityKeys_{kInternedIdentities};
  // Recent senders: a packet's server ID and host forms depend on nothing
  // but the server start time and the remote address, and a collector hears
  // from a bounded set of servers, so they are worked out once per sender
  // instead of once per packet.
  struct Sender {
    bool used = false;
    int32_t start = 0;
    std::string remote;
    std::string serverID;
    std::string host;  // the remote address without its port
    bool addressLike = false;
    std::string ip;  // the bare address when addressLike
  };
  static constexpr size_t kSenders = 256;
  std::vector<Sender> senders_{kSenders};
  const Sender* sender_ = nullptr;  // of the packet at hand
  // The server's site, looked up at the packet's first close: nothing in a
  // file packet changes the server map, but an entry may expire between
  // packets.
  bool packetSiteReady_ = false;
  std::string packetSite_;
  // Whether a client host text is an address, and its bare form: users of
  // many servers interleave, so one remembered host is not enough.
  struct HostForms {
    std::string host;
    bool addressLike = false;
    std::string ip;
  };
  std::vector<HostForms> hostForms_{kSenders};
  const HostForms& hostForms(std::string_view host);
  // The user of the packet's last close looked up by user id: closes of one
  // packet mostly belong to few users. Forgotten with every packet and at
  // every disconnect (the only record in a file packet that changes users).
  uint32_t packetUserID_ = 0;
  std::shared_ptr<const UserState> packetUser_;

  // Enrichment pipeline. The queue is forgotten by Stop, under the lock, so
  // a later record is processed in the caller.
  std::shared_ptr<DNSResolver> dnsResolver_;
  std::mutex enrichmentMu_;
  std::shared_ptr<enrichmentWorkQueue> enrichmentQueue_;
  std::vector<std::unique_ptr<RecordEnricher>> enrichers_;
  std::vector<std::jthread> enrichmentWG_;
  std::atomic<int64_t> enrichmentDropCount_{0};
  common::Context ctx_;
};

// Applies the defaults of CorrelatorConfig and starts the maps' janitors.
std::unique_ptr<Correlator> NewCorrelatorWithConfig(CorrelatorConfig settings);

// `count` correlators (at least one) that share one enrichment pipeline and
// DNS cache, owned by the first, and one MaxEntries limit: the correlation
// shards of one collector. The first must be stopped last.
std::vector<std::unique_ptr<Correlator>> NewCorrelatorShards(CorrelatorConfig settings,
                                                             size_t count);

}  // namespace corvane::collector
