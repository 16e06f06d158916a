#include "collector/correlator.h"

#include <algorithm>

#include "config/defaults.h"
#include "ops/log.h"

namespace corvane::collector {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kDefaultEntryTTL = seconds(config::kDefaultEntryTTLSeconds);

nanoseconds positiveOr(nanoseconds v, nanoseconds fallback) {
  return v > nanoseconds::zero() ? v : fallback;
}

// Every state map lives as long as the configured entry lifetime.
nanoseconds entryTTL(const CorrelatorConfig& s) { return positiveOr(s.EntryTTL, kDefaultEntryTTL); }

// A shard's map counts its entries together with the same map of the other
// shards; a correlator of its own counts alone (null).
using Counts = ShardEntryCounts;
Counts::Count sharedCount(const CorrelatorConfig& s, Counts::Count Counts::*map) {
  return s.EntryCounts ? (*s.EntryCounts).*map : nullptr;
}

std::shared_ptr<const Clock> clockOf(const CorrelatorConfig& s) {
  return s.Clock ? s.Clock : SystemClock();
}

// Refusals of a full map go to the map's series of corvane_state_refused,
// one per map name and shared by every shard. The names are the label
// values of that metric.
RefusalReport refusalsOf(std::string_view map) {
  return {map, &ops::M().state_refused.WithLabel(map)};
}

void addDictID(UserState& state, uint32_t id) {
  if (std::find(state.DictIDs.begin(), state.DictIDs.end(), id) == state.DictIDs.end()) {
    state.DictIDs.push_back(id);
  }
}

}  // namespace

Correlator::Correlator(CorrelatorConfig s)
    : clock_(clockOf(s)),
      pipeline_(s.Pipeline),
      dnsCache_(s.Pipeline ? s.Pipeline->dnsCache() : nullptr),
      stateMap_(entryTTL(s), s.MaxEntries, clock_, sharedCount(s, &Counts::files),
                refusalsOf("files")),
      userMap_(entryTTL(s), s.MaxEntries, clock_, sharedCount(s, &Counts::users),
               refusalsOf("users")),
      dictMap_(entryTTL(s), s.MaxEntries, clock_, sharedCount(s, &Counts::dict),
               refusalsOf("dict")),
      serverMap_(entryTTL(s), s.MaxEntries, clock_, sharedCount(s, &Counts::servers),
                 refusalsOf("servers")),
      janitor_(SweepIntervalFor(entryTTL(s)), stateMap_, userMap_, dictMap_, serverMap_) {}

Correlator::~Correlator() { Stop(); }

std::unique_ptr<Correlator> NewCorrelatorWithConfig(CorrelatorConfig settings) {
  return std::make_unique<Correlator>(std::move(settings));
}

std::vector<std::unique_ptr<Correlator>> NewCorrelatorShards(CorrelatorConfig settings,
                                                             size_t count) {
  if (count > 1) settings.EntryCounts = std::make_shared<ShardEntryCounts>();
  std::vector<std::unique_ptr<Correlator>> shards;
  shards.reserve(std::max<size_t>(count, 1));
  do {
    shards.push_back(NewCorrelatorWithConfig(settings));
  } while (shards.size() < count);
  return shards;
}

void Correlator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  janitor_.Stop();
}

int64_t Correlator::unixNow() const {
  return std::chrono::duration_cast<seconds>(clock_->WallNow().time_since_epoch()).count();
}

RecordList Correlator::ProcessPacket(const parser::Packet& packet) {
  RecordList out;
  if (packet.IsXML) return out;
  const PacketCaches::Sender& sender = caches_.senderOf(packet);
  packet_.Begin(sender);
  const std::string& serverID = sender.serverID;

  if (packet.ServerInfo) {
    handleServerInfo(*packet.ServerInfo, serverID);
    return out;
  }
  if (packet.MapRecord) {
    handleDictIDRecord(*packet.MapRecord, serverID, packet.PacketType);
    return out;
  }
  if (packet.UserRecord) {
    handleUserRecord(*packet.UserRecord, serverID);
    return out;
  }

  // The packet's time window comes from its first listed time record,
  // wherever it stands, and applies to every open and close in the packet.
  int64_t beginTime = 0;
  int64_t endTime = 0;
  for (const auto& rec : packet.FileRecords) {
    if (const auto* t = std::get_if<parser::FileTimeRecord>(&rec)) {
      beginTime = t->TBeg;
      endTime = t->TEnd;
      break;
    }
  }
  size_t closes = 0;
  for (const auto& rec : packet.FileRecords) closes += std::holds_alternative<parser::FileCloseRecord>(rec);
  out.reserve(closes);
  for (const auto& rec : packet.FileRecords) {
    if (const auto* c = std::get_if<parser::FileCloseRecord>(&rec)) {
      handleFileClose(packet, serverID, beginTime, endTime, *c, out);
    } else if (const auto* d = std::get_if<parser::FileDisconnectRecord>(&rec)) {
      handleDisconnect(serverID, *d);
    } else if (const auto* o = std::get_if<parser::FileOpenRecord>(&rec)) {
      handleFileOpen(packet, serverID, beginTime, *o);
    }
  }
  return out;
}

void Correlator::handleServerInfo(const parser::ServerInfo& info, const std::string& serverID) {
  serverMap_.Set(serverID, std::make_shared<const parser::ServerInfo>(info));
  ops::Log().Debug("Stored server info for {}: site={}, program={}, version={}, instance={}, port={}",
                   serverID, info.Site, info.Program, info.Version, info.Instance, info.Port);
}

void Correlator::handleDictIDRecord(const parser::MapRecord& record, const std::string& serverID,
                                    uint8_t code) {
  const std::string_view info = record.Info;
  const auto nl = info.find('\n');
  const std::string_view firstLine = info.substr(0, nl);
  std::optional<std::string_view> second;
  if (nl != std::string_view::npos) second = info.substr(nl + 1);

  // Every kind names a user on its first line; a record whose first line
  // is no identity is kept as text, whatever its kind.
  SharedUserInfo identity = caches_.internIdentity(firstLine);
  if (!identity) {
    dictMap_.Set(BuildDictKeyInto(keyA_, serverID, record.DictId), DictValue(std::make_shared<const std::string>(info)));
    return;
  }
  switch (code) {
    case 'd':
      storePath(record, serverID, second, std::move(identity));
      return;
    case 'i':
      if (second) storeAppInfo(record, serverID, *second, identity);
      return;
    case 'U':
      if (second) storeExperimentActivity(serverID, *second, std::move(identity));
      return;
    default:
      return;
  }
}

// "d": the path (second line, when there is one) under the dictionary key,
// and the identity under the dictionary-id key.
void Correlator::storePath(const parser::MapRecord& record, const std::string& serverID,
                           const std::optional<std::string_view>& path, SharedUserInfo identity) {
  const std::string_view idKey = BuildDictIDKeyInto(keyB_, serverID, record.DictId);
  if (path) {
    // Both keys are new to a map of millions: the second bucket loads while
    // the first entry goes in.
    dictMap_.Prefetch(idKey);
    auto entry = std::make_shared<const PathInfo>(PathInfo{CompactText(*path), identity});
    dictMap_.Set(BuildDictKeyInto(keyA_, serverID, record.DictId), DictValue(std::move(entry)));
  }
  dictMap_.Set(idKey, DictValue(std::move(identity)));
}

// "i": the application the user's client names, on the user's state (made
// when there is none yet).
void Correlator::storeAppInfo(const parser::MapRecord& record, const std::string& serverID,
                              std::string_view appInfo, const SharedUserInfo& identity) {
  dictMap_.Set(BuildDictIDKeyInto(keyA_, serverID, record.DictId), DictValue(identity));
  const std::string_view userKey = caches_.userInfoKey(keyB_, serverID, identity);
  if (auto st = userMap_.Get(userKey)) {
    (*st)->AppInfo = std::string(appInfo);
    addDictID(**st, record.DictId);
    userMap_.Set(userKey, std::move(*st));
    return;
  }
  auto fresh = std::make_shared<UserState>();
  fresh->UserID = record.DictId;
  fresh->UserInfo = *identity;
  fresh->AppInfo = std::string(appInfo);
  fresh->CreatedAt = clock_->SteadyNow();
  fresh->DictIDs = {record.DictId};
  userMap_.Set(userKey, std::move(fresh));
}

// "U": experiment and activity for the user its list names by dictionary
// id; that id's identity wins over the record's first line when the id is
// known.
void Correlator::storeExperimentActivity(const std::string& serverID, std::string_view eaInfo,
                                         SharedUserInfo identity) {
  EAInfo ea = parseEAInfo(eaInfo);
  if (ea.UserID == 0) {
    ops::Log().Debug("Failed to parse udid from eainfo: {}", eaInfo);
    return;
  }
  const std::string_view idKey = BuildDictIDKeyInto(keyA_, serverID, ea.UserID);
  if (auto v = dictMap_.Get(idKey)) {
    const auto* known = std::get_if<SharedUserInfo>(&*v);
    if (known == nullptr || !*known) {
      ops::Log().Debug("EAInfo found dictID but not a UserInfo type");
      return;
    }
    identity = *known;
  } else {
    dictMap_.Set(idKey, DictValue(identity));
    ops::Log().Debug("Created new dictID mapping {} -> userInfo for eainfo", ea.UserID);
  }
  const std::string_view userKey = caches_.userInfoKey(keyB_, serverID, identity);
  if (auto st = userMap_.Get(userKey)) {
    (*st)->ExperimentCode = ea.Experiment;
    (*st)->ActivityCode = ea.Activity;
    addDictID(**st, ea.UserID);
    userMap_.Set(userKey, *st);
    ops::Log().Debug("Updated user {} (udid={}) with experiment={}, activity={}",
                     identity->Username, ea.UserID, ea.Experiment, ea.Activity);
    return;
  }
  auto fresh = std::make_shared<UserState>();
  fresh->UserID = ea.UserID;
  fresh->UserInfo = *identity;
  fresh->ExperimentCode = ea.Experiment;
  fresh->ActivityCode = ea.Activity;
  fresh->CreatedAt = clock_->SteadyNow();
  fresh->DictIDs = {ea.UserID};
  userMap_.Set(userKey, std::move(fresh));
  ops::Log().Debug("Created new user state for {} (udid={}) with experiment={}, activity={}",
                   identity->Username, ea.UserID, ea.Experiment, ea.Activity);
}

void Correlator::handleUserRecord(const parser::UserRecord& record, const std::string& serverID) {
  // A token record refers to a login by its dictionary id; anything else is
  // a login of its own.
  if (record.TokenInfo.UserDictID != 0) {
    handleTokenRecord(record, serverID);
    return;
  }
  auto st = std::make_shared<UserState>();
  st->UserID = record.DictId;
  st->UserInfo = record.UserInfo;
  st->AuthInfo = record.AuthInfo;
  st->TokenInfo = record.TokenInfo;
  st->CreatedAt = clock_->SteadyNow();
  const std::string_view userKey = BuildUserInfoKeyInto(keyB_, serverID, record.UserInfo);
  // The new login replaces what the state knew, but not the other live
  // connections that share its identity.
  if (auto prev = userMap_.Get(userKey)) {
    st->DictIDs = std::move((*prev)->DictIDs);
    pruneDictIDs(*st, serverID, record.UserInfo);
  }
  addDictID(*st, record.DictId);
  dictMap_.Set(BuildDictIDKeyInto(keyA_, serverID, record.DictId),
               DictValue(std::make_shared<const parser::UserInfo>(record.UserInfo)));
  userMap_.Set(userKey, std::move(st));
}

// Adds a token's claims to the state of the user it names.
void Correlator::handleTokenRecord(const parser::UserRecord& record, const std::string& serverID) {
  const uint32_t ref = record.TokenInfo.UserDictID;
  ops::Log().Debug("Received token record for UserDictID={} on server={}", ref, serverID);
  auto v = dictMap_.Get(BuildDictIDKeyInto(keyA_, serverID, ref));
  if (!v) {
    ops::Log().Debug("Token record references non-existent user dictID={}", ref);
    return;
  }
  const auto* shared = std::get_if<SharedUserInfo>(&*v);
  if (shared == nullptr || !*shared) {
    ops::Log().Debug("Token record found dictID but not a UserInfo type");
    return;
  }
  const parser::UserInfo* identity = shared->get();
  const std::string_view userKey = caches_.userInfoKey(keyB_, serverID, *shared);
  auto st = userMap_.Get(userKey);
  if (!st) {
    ops::Log().Debug("Token record found UserInfo but no UserState for user={}",
                     identity->Username);
    return;
  }
  (*st)->TokenInfo = record.TokenInfo;
  userMap_.Set(userKey, *st);
  ops::Log().Debug("Augmented user {} (dictID={}) with token info: subject={}, org={}",
                   identity->Username, ref, record.TokenInfo.Subject, record.TokenInfo.Org);
}

void Correlator::handleFileOpen(const parser::Packet& packet, const std::string& serverID,
                                int64_t beginTime, const parser::FileOpenRecord& open) {
  std::string_view filename = open.Lfn;
  std::optional<DictValue> mapped;
  if (filename.empty() && open.Header.FileId != 0) {
    mapped = dictMap_.Get(BuildDictKeyInto(keyA_, serverID, open.Header.FileId));
    if (mapped) {
      if (auto* text = std::get_if<SharedText>(&*mapped); text != nullptr && *text) {
        filename = **text;
      }
    }
  }
  (void)packet;
  OpenFile f{
      .FileID = open.Header.FileId,
      .UserID = open.Header.UserId != 0 ? open.Header.UserId : open.User,
      .OpenTime = beginTime > 0 ? beginTime : unixNow(),
      .FileSize = open.FileSize,
      .Filename = CompactText(filename),
      .CreatedAt = clock_->SteadyNow(),
  };
  stateMap_.Set(BuildFileKeyInto(keyA_, serverID, open.Header.FileId), std::move(f));
}

void Correlator::handleFileClose(const parser::Packet& packet, const std::string& serverID,
                                   int64_t beginTime, int64_t endTime,
                                   const parser::FileCloseRecord& close,
                                   RecordList& out) {
  ops::Log().Debug("Correlating file close: serverID={}, fileID={}, userID={}", serverID,
                   close.Header.FileId, close.Header.UserId);
  const std::string_view fileKey = BuildFileKeyInto(keyA_, serverID, close.Header.FileId);
  // Taking the entry out at once is the lookup and the later delete in one
  // step.
  if (auto open = stateMap_.Take(fileKey)) {
    FileState state{
        .FileID = open->FileID,
        .UserID = open->UserID,
        .OpenTime = open->OpenTime,
        .FileSize = open->FileSize,
        .Filename = std::string(open->Filename.view()),
        .ServerID = {},  // the caller's serverID stands for it
        .StreamID = 0,
        .CreatedAt = open->CreatedAt,
    };
    createCorrelatedRecord(state, packet, serverID, endTime, close,
                           *out.emplace_back(std::make_unique<CollectorRecord>()));
    return;
  }
  ops::Log().Debug(
      "No open record found for file close: serverID={}, fileID={} - creating standalone record",
      serverID, close.Header.FileId);
  createStandaloneCloseRecord(packet, serverID, beginTime, endTime, close,
                              *out.emplace_back(std::make_unique<CollectorRecord>()));
}

void Correlator::handleDisconnect(const std::string& serverID,
                                  const parser::FileDisconnectRecord& disc) {
  const std::string_view idKey = BuildDictIDKeyInto(keyA_, serverID, disc.UserID);
  auto v = dictMap_.Get(idKey);
  if (!v) return;
  const auto* identity = std::get_if<SharedUserInfo>(&*v);
  if (identity == nullptr || !*identity) return;
  dictMap_.Delete(idKey);
  // The state stays while another live connection of the server names the
  // same user: its files are still open and their records need the user.
  const std::string_view userKey = caches_.userInfoKey(keyB_, serverID, *identity);
  auto st = userMap_.Get(userKey);
  if (st && *st) {
    std::erase((*st)->DictIDs, disc.UserID);
    if (!pruneDictIDs(**st, serverID, **identity)) userMap_.Delete(userKey);
  } else {
    userMap_.Delete(userKey);
  }
  packet_.ForgetUser();
}

bool Correlator::pruneDictIDs(UserState& state, const std::string& serverID,
                              const parser::UserInfo& identity) {
  // An id whose entry expired or was rebound no longer holds the state, so
  // expiry ends it as before.
  std::erase_if(state.DictIDs, [&](uint32_t id) {
    auto v = dictMap_.Get(BuildDictIDKeyInto(keyA_, serverID, id));
    if (!v) return true;
    const auto* u = std::get_if<SharedUserInfo>(&*v);
    return u == nullptr || !*u || **u != identity;
  });
  return !state.DictIDs.empty();
}

}  // namespace corvane::collector
