// The record a file close produces: what the open, the user state and the
// server information remembered, joined with the close's own counters.
#include "collector/correlator.h"

#include <chrono>
#include <string_view>

#include "collector/address.h"
#include "collector/dirnames.h"
#include "collector/vo.h"
#include "ops/log.h"


namespace corvane::collector {

namespace {

// Cuts at the first "::", so "/CN=a::b::c" gives "/CN=a"; a text without the separator comes back
// whole. The result is a view into `dn` and lives no longer than the text behind it.
std::string_view dnBeforeSeparator(std::string_view dn) {
  auto p = dn.find("::");
  return p == std::string_view::npos ? dn : dn.substr(0, p);
}

}  // namespace

// Finds an identity first, by user id and then through the file's path entry, and uses it to look
// up the full user state. An identity without a full state still yields a basic one, so null means
// that neither id led to an identity.
std::shared_ptr<const UserState> Correlator::getUserInfo(uint32_t userID, uint32_t fileID,
                                                         const std::string& serverID) {
  ops::Log().Debug("Looking up user info: userID={}, fileID={}, serverID={}", userID, fileID,
                   serverID);
  // Repeated closes by one user skip both maps. Only the id is compared, not `serverID`, so
  // packet_ must not carry a user over from another server. Id 0 means no user and never matches.
  if (userID != 0 && userID == packet_.userID) return packet_.user;
  SharedUserInfo identity;
  bool byUserID = false;
  if (userID != 0) {
    const std::string_view idKey = BuildDictIDKeyInto(keyA_, serverID, userID);
    if (auto v = dictMap_.Get(idKey)) {
      // The map's value may also be an unparsed text or a path entry. Those, and a null identity,
      // leave `identity` empty, so the file id below gets its turn.
      if (auto* u = std::get_if<SharedUserInfo>(&*v); u != nullptr && *u) {
        identity = std::move(*u);
        byUserID = true;
        ops::Log().Debug("Found user info from dictID {}: username={}, host={}", userID,
                         identity->Username, identity->Host);
      }
    } else {
      ops::Log().Debug("User ID {} not found in dictID mapping (key: {})", userID, idKey);
    }
  }
  if (!identity && fileID != 0) {
    // keyA_ serves both dictionary keys, so `idKey` must not be read from here on.
    const std::string_view dictKey = BuildDictKeyInto(keyA_, serverID, fileID);
    if (auto v = dictMap_.Get(dictKey)) {
      if (auto* p = std::get_if<std::shared_ptr<const PathInfo>>(&*v)) {
        identity = (*p)->UserInfo;
        ops::Log().Debug("Found user info from path mapping for fileID {}: username={}, path={}",
                         fileID, identity->Username, (*p)->Path.view());
      } else {
        ops::Log().Debug("FileID {} found in dict but not a PathInfo type", fileID);
      }
    } else {
      ops::Log().Debug("Path information not found for fileID {} (dictKey: {})", fileID, dictKey);
    }
  }
  if (!identity) {
    ops::Log().Debug("No user information found for userID={}, fileID={}", userID, fileID);
    return nullptr;
  }
  const std::string_view userKey = caches_.userInfoKey(keyB_, serverID, identity);
  std::shared_ptr<const UserState> found;
  if (auto st = userMap_.Get(userKey)) {
    ops::Log().Debug("Found full user state: username={}, DN={}, VO={}", (*st)->UserInfo.Username,
                     (*st)->AuthInfo.DN, (*st)->AuthInfo.Org);
    found = std::move(*st);
  }
  if (found) {
    // Only a user found by its own id is remembered for the packet. One found through a file's
    // path belongs to that file, and remembering it would give the same identity to other files
    // closed under the same unresolved id.
    if (byUserID) {
      packet_.userID = userID;
      packet_.user = found;
    }
    return found;
  }
  ops::Log().Debug(
      "Full user state not found (no 'u' packet), using basic userInfo from 'd' packet: "
      "username={}",
      identity->Username);
  // Carries the identity alone: DN, organisation, token and codes stay empty. It is not put into
  // userMap_, so it cannot stand in the way of a full state learnt later.
  auto basic = std::make_shared<UserState>();
  basic->UserInfo = *identity;
  if (byUserID) {
    packet_.userID = userID;
    packet_.user = basic;
  }
  return basic;
}

// Uses up `state`, whose Filename is moved into the record. `r` should arrive with its default
// values, because the VO and the DNS flags are written only in some cases and would otherwise keep
// old contents.
void Correlator::createCorrelatedRecord(FileState& state, const parser::Packet& packet,
                                        const std::string& serverID, int64_t endTime,
                                        const parser::FileCloseRecord& close, CollectorRecord& r) {
  r.Timestamp = clock_->WallNow();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(r.Timestamp.time_since_epoch()).count();
  // A time below 1 counts as not given and becomes the current second. Open 1000 and end 1060 give
  // an OperationTime of 60; with both missing it is 0.
  r.StartTime = state.OpenTime >= 1 ? state.OpenTime : now;
  r.EndTime = endTime >= 1 ? endTime : now;
  r.OperationTime = r.EndTime - r.StartTime;

  const auto& x = close.Xfr;
  const auto& o = close.Ops;
  // With no operations of a kind its average is 0, which also avoids a division by zero.
  r.ReadAverage = o.Read > 0 ? x.Read / o.Read : 0;
  r.ReadVectorAverage = o.Readv > 0 ? x.Readv / o.Readv : 0;
  r.WriteAverage = o.Write > 0 ? x.Write / o.Write : 0;
  // The casts keep the fraction: 10 segments over 4 vector reads give 2.5.
  r.ReadVectorCountAverage =
      o.Readv > 0 ? static_cast<double>(o.Rsegs) / static_cast<double>(o.Readv) : 0.0;

  std::shared_ptr<const UserState> user = getUserInfo(state.UserID, state.FileID, serverID);
  fillUser(user.get(), state.UserID, r);
  fillServer(packet, serverID, r);

  // Must come before Filename is moved out below, or the directory names would be taken from an
  // emptied text.
  Dirnames d = extractDirnames(state.Filename);
  r.Dirname1 = std::move(d.Dirname1);
  r.Dirname2 = std::move(d.Dirname2);
  r.LogicalDirname = std::move(d.LogicalDirname);
  r.ServerID = serverID;
  r.Filename = std::move(state.Filename);
  r.Filesize = state.FileSize;

  // Vector reads are not added to the plain read figures: 5 reads and 2 vector reads give
  // ReadOperations 5 and ReadVectorOperations 2.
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

std::pair<std::string, bool> Correlator::enrichWithDNSSync(std::string_view address) const {
  // Without a cache this reports no miss either, so the record is not marked for the enrichment
  // workers.
  if (dnsCache_ == nullptr) return {std::string(), false};
  return cachedDNSName(*dnsCache_, address);
}

// Who did it: the user state's identity, credentials and codes, the
// client's domain (by name, by the DNS cache, or owed to the enrichment
// workers); without a user state only the id, in hexadecimal.
void Correlator::fillUser(const UserState* user, uint32_t userID, CollectorRecord& r) {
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
      const PacketCaches::HostForms& client = caches_.hostForms(ui.Host);
      if (!client.addressLike) {
        r.UserDomain = extractDomainFromHostname(ui.Host);
      } else {
        auto [name, miss] = enrichWithDNSSync(client.ip);
        if (!name.empty()) {
          r.UserDomain = extractDomainFromHostname(name);
        } else if (miss) {
          // UserDomain stays empty here; the flag and the address travel with the record so that
          // the name can be looked up later.
          r.needsDNSEnrichment = true;
          r.enrichmentIP = client.ip;
        }
      }
    }
  } else {
    r.User = BuildUserHex(userID);
    r.Host = "unknown";
    r.Protocol = "unknown";
  }
}

// Where it happened: the server's site and its address and name as the
// packet's sender shows them.
void Correlator::fillServer(const parser::Packet& packet, const std::string& serverID,
                            CollectorRecord& r) {
  // packet_.sender must be set before this runs, as it is dereferenced ahead of the RemoteAddr
  // check.
  const PacketCaches::Sender& ps = *packet_.sender;
  // The site is looked up once and kept in packet_ for the following records. "UNKNOWN" is kept as
  // well, so server information arriving later shows only after siteReady is cleared.
  if (!packet_.siteReady) {
    packet_.siteReady = true;
    auto info = serverMap_.Get(serverID);
    if (info && *info && !(*info)->Site.empty()) {
      packet_.site = (*info)->Site;
    } else {
      packet_.site = "UNKNOWN";
    }
  }
  r.Site = packet_.site;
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
        // The address stands in for the name, so ServerHostname is filled even while a lookup is
        // still owed.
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
