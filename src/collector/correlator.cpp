#include "collector/correlator.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace corvane::collector {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kDefaultEntryTTL = seconds(300);

nanoseconds positiveOr(nanoseconds v, nanoseconds fallback) {
  return v > nanoseconds::zero() ? v : fallback;
}

// The janitor needs a positive period even for a lifetime under 10 ns.
nanoseconds tenth(nanoseconds ttl) {
  nanoseconds t = ttl / 10;
  return t > nanoseconds::zero() ? t : nanoseconds(1);
}

std::shared_ptr<const Clock> clockOf(const CorrelatorConfig& s) {
  return s.Clock ? s.Clock : SystemClock();
}

// An optional sign and digits only, clamped to the 64-bit range; anything
// else reads as 0.
int64_t wholeSignedOrZero(std::string_view s) {
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return 0;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = neg ? kMaxPos + 1 : kMaxPos;
  uint64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    const uint64_t d = static_cast<uint64_t>(s[k] - '0');
    if (v > (limit - d) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + d;
  }
  if (neg) return v == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

bool parseUint32Whole(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 4294967295ull) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

std::string_view dnBeforeSeparator(std::string_view dn) {
  auto p = dn.find("::");
  return p == std::string_view::npos ? dn : dn.substr(0, p);
}

void addDictID(UserState& state, uint32_t id) {
  if (std::find(state.DictIDs.begin(), state.DictIDs.end(), id) == state.DictIDs.end()) {
    state.DictIDs.push_back(id);
  }
}

}  // namespace

Result<parser::UserInfo> parseUserInfo(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos) return Error(fmt::format("missing @ in user info: {}", text));
  parser::UserInfo u;
  u.Host = std::string(text.substr(at + 1));
  std::string_view before = text.substr(0, at);
  std::string_view rest = before;
  if (auto slash = before.find('/'); slash != std::string_view::npos) {
    u.Protocol = std::string(before.substr(0, slash));
    rest = before.substr(slash + 1);
  }
  // The user name ends at the last "." before the ":", as the login
  // record's reader has it: a dotted name such as first.last must give both
  // readers the same identity, or the user's state is never found.
  const auto colon = rest.find(':');
  const std::string_view beforeColon = rest.substr(0, colon);
  auto dot = beforeColon.rfind('.');
  if (dot == std::string_view::npos) return Error(fmt::format("missing . in user info: {}", rest));
  u.Username = std::string(rest.substr(0, dot));
  if (colon != std::string_view::npos) {
    u.Pid = wholeSignedOrZero(rest.substr(dot + 1, colon - dot - 1));
    u.Sid = wholeSignedOrZero(rest.substr(colon + 1));
  }
  return u;
}

EAInfo parseEAInfo(std::string_view text) {
  EAInfo ea;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('&', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = text.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || eq != 2) continue;
    std::string_view key = piece.substr(0, 2);
    std::string_view value = piece.substr(3);
    if (key == "Uc") {
      uint32_t id;
      if (parseUint32Whole(value, &id)) ea.UserID = id;
    } else if (key == "Ec") {
      ea.Experiment = std::string(value);
    } else if (key == "Ac") {
      ea.Activity = std::string(value);
    }
  }
  return ea;
}

bool IsPowerOfTen(int64_t n) {
  if (n <= 0) return false;
  while (n > 1) {
    if (n % 10 != 0) return false;
    n /= 10;
  }
  return true;
}

CompactText::CompactText(std::string_view s) {
  if (s.empty()) return;
  const uint32_t n = static_cast<uint32_t>(s.size());
  p_.reset(new char[sizeof(n) + n]);
  std::memcpy(p_.get(), &n, sizeof(n));
  std::memcpy(p_.get() + sizeof(n), s.data(), n);
}

std::string_view CompactText::view() const {
  if (!p_) return {};
  uint32_t n;
  std::memcpy(&n, p_.get(), sizeof(n));
  return {p_.get() + sizeof(n), n};
}

Correlator::Correlator(CorrelatorConfig s)
    : clock_(clockOf(s)),
      pipeline_(s.Pipeline),
      stateMap_(positiveOr(s.EntryTTL, kDefaultEntryTTL), s.MaxEntries,
                tenth(positiveOr(s.EntryTTL, kDefaultEntryTTL)), clock_,
                s.EntryCounts ? s.EntryCounts->files : nullptr),
      userMap_(positiveOr(s.EntryTTL, kDefaultEntryTTL), s.MaxEntries,
               tenth(positiveOr(s.EntryTTL, kDefaultEntryTTL)), clock_,
               s.EntryCounts ? s.EntryCounts->users : nullptr),
      dictMap_(positiveOr(s.EntryTTL, kDefaultEntryTTL), s.MaxEntries,
               tenth(positiveOr(s.EntryTTL, kDefaultEntryTTL)), clock_,
               s.EntryCounts ? s.EntryCounts->dict : nullptr),
      serverMap_(positiveOr(s.EntryTTL, kDefaultEntryTTL), s.MaxEntries,
                 tenth(positiveOr(s.EntryTTL, kDefaultEntryTTL)), clock_,
                 s.EntryCounts ? s.EntryCounts->servers : nullptr),
      logger_(s.Logger ? s.Logger : std::make_shared<ops::Logger>(ops::Level::Info, ops::StderrSink())),
      enableDNSEnrichment_(s.EnableDNSEnrichment),
      dnsTimeout_(positiveOr(s.DNSTimeout, seconds(2))),
      enrichmentWorkerCount_(s.EnrichmentWorkers > 0 ? s.EnrichmentWorkers : 5),
      enrichmentQueueSize_(s.EnrichmentQueueSize > 0 ? s.EnrichmentQueueSize : 1000000),
      wlcgMetadata_(std::move(s.WLCGMetadata)),
      wlcgVOs_(s.WLCGVOs ? std::move(*s.WLCGVOs) : std::vector<std::string>{"cms"}),
      wlcgPathPrefixes_(s.WLCGPathPrefixes ? std::move(*s.WLCGPathPrefixes)
                                           : std::vector<std::string>{"/store", "/user/dteam"}),
      dropPathPrefixes_(std::move(s.DropPathPrefixes)),
      dropVOs_(std::move(s.DropVOs)) {
  // A shard keeps only correlation state: enrichment and the DNS cache are
  // the pipeline owner's, shared by every shard.
  if (pipeline_) return;
  if (enableDNSEnrichment_) {
    const nanoseconds ttl = positiveOr(s.DNSCacheTTL, seconds(3600));
    dnsCache_ = std::make_unique<StateMap<std::string>>(ttl, s.MaxEntries, tenth(ttl), clock_);
  }
  dnsResolver_ = s.Resolver ? std::move(s.Resolver) : NewCaresResolver();
  startEnrichmentWorkers();
}

Correlator::~Correlator() { Stop(); }

std::unique_ptr<Correlator> NewCorrelatorWithConfig(CorrelatorConfig settings) {
  return std::make_unique<Correlator>(std::move(settings));
}

std::vector<std::unique_ptr<Correlator>> NewCorrelatorShards(CorrelatorConfig settings,
                                                             size_t count) {
  std::vector<std::unique_ptr<Correlator>> shards;
  if (count <= 1) {
    shards.push_back(NewCorrelatorWithConfig(std::move(settings)));
    return shards;
  }
  settings.EntryCounts = std::make_shared<ShardEntryCounts>();
  CorrelatorConfig shard = settings;
  shards.push_back(NewCorrelatorWithConfig(std::move(settings)));
  shard.Pipeline = shards.front().get();
  shard.Resolver = nullptr;
  while (shards.size() < count) shards.push_back(NewCorrelatorWithConfig(shard));
  return shards;
}

void Correlator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopEnrichment();
  stateMap_.Stop();
  userMap_.Stop();
  dictMap_.Stop();
  serverMap_.Stop();
  if (dnsCache_) dnsCache_->Stop();
}

SharedUserInfo Correlator::internIdentity(std::string_view text) {
  InternedIdentity& slot =
      identities_[HashText(text) % kInternedIdentities];
  if (slot.info && slot.text == text) return slot.info;
  auto parsed = parseUserInfo(text);
  if (!parsed) return nullptr;
  slot.info = std::make_shared<const parser::UserInfo>(std::move(*parsed));
  slot.text.assign(text);
  return slot.info;
}

std::string_view Correlator::userInfoKey(std::string& buf, std::string_view serverID,
                                         const SharedUserInfo& identity) {
  const auto addr = reinterpret_cast<uintptr_t>(identity.get());
  IdentityKeyText& slot = identityKeys_[(addr >> 4) % kInternedIdentities];
  if (slot.info != identity) {
    // The key text minus its server part: build it once with an empty
    // server ID and drop the fixed infix.
    constexpr std::string_view kInfix = "-userinfo-";
    BuildUserInfoKeyInto(slot.text, {}, *identity);
    slot.text.erase(0, kInfix.size());
    slot.info = identity;
  }
  buf.clear();
  buf.append(serverID);
  buf.append("-userinfo-");
  buf.append(slot.text);
  return buf;
}

const Correlator::HostForms& Correlator::hostForms(std::string_view host) {
  HostForms& slot = hostForms_[HashText(host) % kSenders];
  if (slot.host != host) {
    slot.host = host;
    slot.addressLike = isAddressLike(host);
    slot.ip = slot.addressLike ? extractIPFromHost(host) : std::string();
  }
  return slot;
}

int64_t Correlator::unixNow() const {
  return std::chrono::duration_cast<seconds>(clock_->WallNow().time_since_epoch()).count();
}

Result<RecordList> Correlator::ProcessPacket(const parser::Packet& packet) {
  RecordList out;
  if (packet.IsXML) return out;
  Sender& sender = senders_[(HashText(packet.RemoteAddr) ^ static_cast<uint32_t>(packet.Header.ServerStart)) %
                            kSenders];
  if (!sender.used || sender.start != packet.Header.ServerStart || sender.remote != packet.RemoteAddr) {
    sender.used = true;
    sender.start = packet.Header.ServerStart;
    sender.remote = packet.RemoteAddr;
    BuildServerIDInto(sender.serverID, packet.Header.ServerStart, packet.RemoteAddr);
    sender.host = extractHostFromRemoteAddr(packet.RemoteAddr);
    sender.addressLike = !packet.RemoteAddr.empty() && isAddressLike(sender.host);
    sender.ip = sender.addressLike ? extractIPFromHost(sender.host) : std::string();
  }
  sender_ = &sender;
  const std::string& serverID = sender.serverID;
  packetSiteReady_ = false;
  packetUserID_ = 0;
  packetUser_.reset();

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
      if (auto st = handleFileClose(packet, serverID, beginTime, endTime, *c, out); !st)
        return st.error();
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
  logger_->Debug("Stored server info for {}: site={}, program={}, version={}, instance={}, port={}",
                 serverID, info.Site, info.Program, info.Version, info.Instance, info.Port);
}

void Correlator::handleDictIDRecord(const parser::MapRecord& record, const std::string& serverID,
                                    uint8_t code) {
  const std::string_view info = record.Info;
  const auto nl = info.find('\n');
  const std::string_view firstLine = info.substr(0, nl);
  std::optional<std::string_view> second;
  if (nl != std::string_view::npos) second = info.substr(nl + 1);

  SharedUserInfo identity = internIdentity(firstLine);
  if (!identity) {
    dictMap_.Set(BuildDictKeyInto(keyA_, serverID, record.DictId), DictValue(std::make_shared<const std::string>(info)));
    return;
  }

  switch (code) {
    case 'd': {
      if (second) {
        auto path = std::make_shared<const PathInfo>(PathInfo{CompactText(*second), identity});
        dictMap_.Set(BuildDictKeyInto(keyA_, serverID, record.DictId), DictValue(std::move(path)));
      }
      dictMap_.Set(BuildDictIDKeyInto(keyA_, serverID, record.DictId),
                   DictValue(std::move(identity)));
      return;
    }
    case 'i': {
      if (!second) return;
      dictMap_.Set(BuildDictIDKeyInto(keyA_, serverID, record.DictId), DictValue(identity));
      const std::string_view userKey = userInfoKey(keyB_, serverID, identity);
      if (auto st = userMap_.Get(userKey)) {
        (*st)->AppInfo = std::string(*second);
        addDictID(**st, record.DictId);
        userMap_.Set(userKey, std::move(*st));
      } else {
        auto fresh = std::make_shared<UserState>();
        fresh->UserID = record.DictId;
        fresh->UserInfo = *identity;
        fresh->AppInfo = std::string(*second);
        fresh->CreatedAt = clock_->SteadyNow();
        fresh->DictIDs = {record.DictId};
        userMap_.Set(userKey, std::move(fresh));
      }
      return;
    }
    case 'U': {
      if (!second) return;
      EAInfo ea = parseEAInfo(*second);
      if (ea.UserID == 0) {
        logger_->Debug("Failed to parse udid from eainfo: {}", *second);
        return;
      }
      const std::string_view idKey = BuildDictIDKeyInto(keyA_, serverID, ea.UserID);
      if (auto v = dictMap_.Get(idKey)) {
        const auto* known = std::get_if<SharedUserInfo>(&*v);
        if (known == nullptr || !*known) {
          logger_->Debug("EAInfo found dictID but not a UserInfo type");
          return;
        }
        identity = *known;
      } else {
        dictMap_.Set(idKey, DictValue(identity));
        logger_->Debug("Created new dictID mapping {} -> userInfo for eainfo", ea.UserID);
      }
      const std::string_view userKey = userInfoKey(keyB_, serverID, identity);
      if (auto st = userMap_.Get(userKey)) {
        (*st)->ExperimentCode = ea.Experiment;
        (*st)->ActivityCode = ea.Activity;
        addDictID(**st, ea.UserID);
        userMap_.Set(userKey, *st);
        logger_->Debug("Updated user {} (udid={}) with experiment={}, activity={}",
                       identity->Username, ea.UserID, ea.Experiment, ea.Activity);
      } else {
        auto fresh = std::make_shared<UserState>();
        fresh->UserID = ea.UserID;
        fresh->UserInfo = *identity;
        fresh->ExperimentCode = ea.Experiment;
        fresh->ActivityCode = ea.Activity;
        fresh->CreatedAt = clock_->SteadyNow();
        fresh->DictIDs = {ea.UserID};
        userMap_.Set(userKey, std::move(fresh));
        logger_->Debug("Created new user state for {} (udid={}) with experiment={}, activity={}",
                       identity->Username, ea.UserID, ea.Experiment, ea.Activity);
      }
      return;
    }
    default:
      return;
  }
}

void Correlator::handleUserRecord(const parser::UserRecord& record, const std::string& serverID) {
  const uint32_t ref = record.TokenInfo.UserDictID;
  if (ref != 0) {
    logger_->Debug("Received token record for UserDictID={} on server={}", ref, serverID);
    auto v = dictMap_.Get(BuildDictIDKeyInto(keyA_, serverID, ref));
    if (!v) {
      logger_->Debug("Token record references non-existent user dictID={}", ref);
      return;
    }
    const auto* shared = std::get_if<SharedUserInfo>(&*v);
    if (shared == nullptr || !*shared) {
      logger_->Debug("Token record found dictID but not a UserInfo type");
      return;
    }
    const parser::UserInfo* identity = shared->get();
    const std::string_view userKey = userInfoKey(keyB_, serverID, *shared);
    auto st = userMap_.Get(userKey);
    if (!st) {
      logger_->Debug("Token record found UserInfo but no UserState for user={}",
                     identity->Username);
      return;
    }
    (*st)->TokenInfo = record.TokenInfo;
    userMap_.Set(userKey, *st);
    logger_->Debug("Augmented user {} (dictID={}) with token info: subject={}, org={}",
                   identity->Username, ref, record.TokenInfo.Subject, record.TokenInfo.Org);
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

Status Correlator::handleFileClose(const parser::Packet& packet, const std::string& serverID,
                                   int64_t beginTime, int64_t endTime,
                                   const parser::FileCloseRecord& close,
                                   RecordList& out) {
  logger_->Debug("Correlating file close: serverID={}, fileID={}, userID={}", serverID,
                 close.Header.FileId, close.Header.UserId);
  const std::string_view fileKey = BuildFileKeyInto(keyA_, serverID, close.Header.FileId);
  // The open-file map is typed, so the "invalid state type" failure of a
  // loosely typed store cannot arise here. Taking the entry out at once is
  // the lookup and the later delete in one step.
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
    return Ok();
  }
  logger_->Debug(
      "No open record found for file close: serverID={}, fileID={} - creating standalone record",
      serverID, close.Header.FileId);
  createStandaloneCloseRecord(packet, serverID, beginTime, endTime, close,
                              *out.emplace_back(std::make_unique<CollectorRecord>()));
  return Ok();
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
  const std::string_view userKey = userInfoKey(keyB_, serverID, *identity);
  auto st = userMap_.Get(userKey);
  if (st && *st) {
    std::erase((*st)->DictIDs, disc.UserID);
    if (!pruneDictIDs(**st, serverID, **identity)) userMap_.Delete(userKey);
  } else {
    userMap_.Delete(userKey);
  }
  packetUserID_ = 0;
  packetUser_.reset();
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

std::shared_ptr<const UserState> Correlator::getUserInfo(uint32_t userID, uint32_t fileID,
                                                         const std::string& serverID) {
  logger_->Debug("Looking up user info: userID={}, fileID={}, serverID={}", userID, fileID,
                 serverID);
  if (userID != 0 && userID == packetUserID_) return packetUser_;
  SharedUserInfo identity;
  bool byUserID = false;
  if (userID != 0) {
    const std::string_view idKey = BuildDictIDKeyInto(keyA_, serverID, userID);
    if (auto v = dictMap_.Get(idKey)) {
      if (auto* u = std::get_if<SharedUserInfo>(&*v); u != nullptr && *u) {
        identity = std::move(*u);
        byUserID = true;
        logger_->Debug("Found user info from dictID {}: username={}, host={}", userID,
                       identity->Username, identity->Host);
      }
    } else {
      logger_->Debug("User ID {} not found in dictID mapping (key: {})", userID, idKey);
    }
  }
  if (!identity && fileID != 0) {
    const std::string_view dictKey = BuildDictKeyInto(keyA_, serverID, fileID);
    if (auto v = dictMap_.Get(dictKey)) {
      if (auto* p = std::get_if<std::shared_ptr<const PathInfo>>(&*v)) {
        identity = (*p)->UserInfo;
        logger_->Debug("Found user info from path mapping for fileID {}: username={}, path={}",
                       fileID, identity->Username, (*p)->Path.view());
      } else {
        logger_->Debug("FileID {} found in dict but not a PathInfo type", fileID);
      }
    } else {
      logger_->Debug("Path information not found for fileID {} (dictKey: {})", fileID, dictKey);
    }
  }
  if (!identity) {
    logger_->Debug("No user information found for userID={}, fileID={}", userID, fileID);
    return nullptr;
  }
  const std::string_view userKey = userInfoKey(keyB_, serverID, identity);
  std::shared_ptr<const UserState> found;
  if (auto st = userMap_.Get(userKey)) {
    logger_->Debug("Found full user state: username={}, DN={}, VO={}", (*st)->UserInfo.Username,
                   (*st)->AuthInfo.DN, (*st)->AuthInfo.Org);
    found = std::move(*st);
  }
  if (found) {
    if (byUserID) {
      packetUserID_ = userID;
      packetUser_ = found;
    }
    return found;
  }
  logger_->Debug(
      "Full user state not found (no 'u' packet), using basic userInfo from 'd' packet: "
      "username={}",
      identity->Username);
  auto basic = std::make_shared<UserState>();
  basic->UserInfo = *identity;
  if (byUserID) {
    packetUserID_ = userID;
    packetUser_ = basic;
  }
  return basic;
}

std::pair<std::string, bool> Correlator::enrichWithDNSSync(std::string_view address) const {
  if (pipeline_) return pipeline_->enrichWithDNSSync(address);
  if (!enableDNSEnrichment_ || !dnsCache_ || address.empty()) return {std::string(), false};
  if (auto name = dnsCache_->Get(address)) {
    logger_->Debug("DNS cache hit: {} -> {}", address, *name);
    return {std::move(*name), false};
  }
  logger_->Debug("DNS cache miss: {}", address);
  return {std::string(), true};
}

void Correlator::createCorrelatedRecord(FileState& state, const parser::Packet& packet,
                                        const std::string& serverID, int64_t endTime,
                                        const parser::FileCloseRecord& close, CollectorRecord& r) {
  r.Timestamp = clock_->WallNow();
  const int64_t now =
      std::chrono::duration_cast<seconds>(r.Timestamp.time_since_epoch()).count();
  r.StartTime = state.OpenTime >= 1 ? state.OpenTime : now;
  r.EndTime = endTime >= 1 ? endTime : now;
  r.OperationTime = r.EndTime - r.StartTime;

  const auto& x = close.Xfr;
  const auto& o = close.Ops;
  r.ReadAverage = o.Read > 0 ? x.Read / o.Read : 0;
  r.ReadVectorAverage = o.Readv > 0 ? x.Readv / o.Readv : 0;
  r.WriteAverage = o.Write > 0 ? x.Write / o.Write : 0;
  r.ReadVectorCountAverage =
      o.Readv > 0 ? static_cast<double>(o.Rsegs) / static_cast<double>(o.Readv) : 0.0;

  std::shared_ptr<const UserState> user = getUserInfo(state.UserID, state.FileID, serverID);
  if (user) {
    const auto& ui = user->UserInfo;
    const auto& ai = user->AuthInfo;
    const auto& ti = user->TokenInfo;
    r.User = ui.Username;
    r.UserDN = std::string(dnBeforeSeparator(ai.DN));
    if (!ai.Org.empty()) r.VO = normalizeVO(ai.Org);
    r.Host = ui.Host;
    r.TokenSubject = ti.Subject;
    r.TokenUsername = ti.Username;
    r.TokenOrg = ti.Org;
    r.TokenRole = ti.Role;
    r.TokenGroups = ti.Groups;
    r.Experiment = user->ExperimentCode;
    r.Activity = user->ActivityCode;
    r.Protocol = ui.Protocol;
    r.AppInfo = user->AppInfo;
    r.IPv6 = ai.InetVersion == "6";
    if (!ui.Host.empty()) {
      const HostForms& client = hostForms(ui.Host);
      if (!client.addressLike) {
        r.UserDomain = extractDomainFromHostname(ui.Host);
      } else {
        auto [name, miss] = enrichWithDNSSync(client.ip);
        if (!name.empty()) {
          r.UserDomain = extractDomainFromHostname(name);
        } else if (miss) {
          r.needsDNSEnrichment = true;
          r.enrichmentIP = client.ip;
        }
      }
    }
  } else {
    r.User = BuildUserHex(state.UserID);
    r.Host = "unknown";
    r.Protocol = "unknown";
  }

  const Sender& ps = *sender_;
  if (!packetSiteReady_) {
    packetSiteReady_ = true;
    auto info = serverMap_.Get(serverID);
    if (info && *info && !(*info)->Site.empty()) {
      packetSite_ = (*info)->Site;
    } else {
      packetSite_ = "UNKNOWN";
    }
  }
  if (packet.RemoteAddr.empty()) {
    r.Server = r.ServerIP = r.ServerHostname = "unknown";
  } else {
    r.Server = ps.host;
    r.ServerIP = ps.host;
    if (ps.addressLike) {
      auto [name, miss] = enrichWithDNSSync(ps.ip);
      if (!name.empty()) {
        r.ServerHostname = std::move(name);
      } else {
        r.ServerHostname = ps.host;
        if (miss) {
          r.needsServerDNS = true;
          r.serverEnrichmentIP = ps.ip;
        }
      }
    } else {
      r.ServerHostname = ps.host;
    }
  }

  Dirnames d = extractDirnames(state.Filename);
  r.Dirname1 = std::move(d.Dirname1);
  r.Dirname2 = std::move(d.Dirname2);
  r.LogicalDirname = std::move(d.LogicalDirname);
  r.Site = packetSite_;
  r.ServerID = serverID;
  r.Filename = std::move(state.Filename);
  r.Filesize = state.FileSize;

  r.ReadOperations = o.Read;
  r.ReadSingleOperations = o.Read;
  r.ReadVectorOperations = o.Readv;
  r.WriteOperations = o.Write;
  r.Read = x.Read;
  r.ReadSingleBytes = x.Read;
  r.Readv = x.Readv;
  r.Write = x.Write;
  r.ReadMin = o.RdMin;
  r.ReadMax = o.RdMax;
  r.ReadSingleMin = o.RdMin;
  r.ReadSingleMax = o.RdMax;
  r.ReadSingleAverage = r.ReadAverage;
  r.ReadVectorMin = o.RvMin;
  r.ReadVectorMax = o.RvMax;
  r.WriteMin = o.WrMin;
  r.WriteMax = o.WrMax;
  r.ReadVectorCountMin = o.RsMin;
  r.ReadVectorCountMax = o.RsMax;
  r.ReadBytesAtClose = x.Read;
  r.WriteBytesAtClose = x.Write;
  r.HasFileCloseMsg = 1;
}

void Correlator::createStandaloneCloseRecord(const parser::Packet& packet,
                                             const std::string& serverID, int64_t beginTime,
                                             int64_t endTime,
                                             const parser::FileCloseRecord& close,
                                             CollectorRecord& r) {
  FileState state{
      .FileID = close.Header.FileId,
      .UserID = close.Header.UserId,
      .OpenTime = beginTime,
      .FileSize = 0,
      .Filename = "unknown",
      .ServerID = {},  // the caller's serverID stands for it
      .StreamID = 0,
      .CreatedAt = clock_->SteadyNow(),
  };
  createCorrelatedRecord(state, packet, serverID, endTime, close, r);
}

}  // namespace corvane::collector
