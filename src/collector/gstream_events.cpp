#include "collector/gstream_events.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "collector/correlator.h"
#include "collector/address.h"
#include "collector/record.h"
#include "collector/wlcg.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "common/url.h"

namespace corvane::collector {

namespace {

using json = nlohmann::json;

struct Rename {
  std::string_view from;
  std::string_view to;
};

constexpr std::array<Rename, 13> kCacheRenames{{
    {"lfn", "file_path"},
    {"blk_size", "block_size"},
    {"n_blks", "numbers_blocks"},
    {"n_blks_done", "numbers_blocks_done"},
    {"access_cnt", "access_count"},
    {"attach_t", "attach_time"},
    {"detach_t", "detach_time"},
    {"b_hit", "bytes_hit_cache"},
    {"b_miss", "bytes_miss_cache"},
    {"b_bypass", "bytes_bypass_cache"},
    {"b_todisk", "bytes_to_disk"},
    {"b_prefetch", "bytes_by_prefetch"},
    {"n_cks_errs", "numbers_checksum_errors"},
}};

constexpr std::array<Rename, 5> kTPCRenames{{
    {"TPC", "tpc_protocol"},
    {"Client", "client"},
    {"Src", "source"},
    {"Dst", "destination"},
    {"Size", "size"},
}};

constexpr std::array<Rename, 6> kXeqRenames{{
    {"Beg", "begin_transfer"},
    {"End", "end_transfer"},
    {"IPv", "ip_version"},
    {"RC", "return_code"},
    {"Strm", "used_streams"},
    {"Type", "flow_direction"},
}};

template <size_t N>
const std::string_view* newName(std::string_view key, const std::array<Rename, N>& renames) {
  for (const auto& r : renames) {
    if (key == r.from) return &r.to;
  }
  return nullptr;
}

// Moves each present member to its new name; the new name's old value, if
// any, is overwritten. No new name is also an old one, so the order the
// moves are made in does not matter and one walk finds them all. Rather
// than two searches of the map per move, every node is taken out and all
// are put back in name order at the map's end, where one comparison places
// each; the nodes themselves are reused, not copied.
template <size_t N>
void applyRenames(json& obj, const std::array<Rename, N>& renames) {
  if (!obj.is_object()) return;
  auto& m = obj.get_ref<json::object_t&>();
  if (std::none_of(m.begin(), m.end(), [&](const auto& kv) { return newName(kv.first, renames); })) {
    return;
  }
  struct Member {
    json::object_t::node_type node;
    bool moved;  // sorts after a member of the same name, which it replaces
  };
  thread_local std::vector<Member> members;
  members.clear();
  while (!m.empty()) {
    auto node = m.extract(m.begin());
    const std::string_view* to = newName(node.key(), renames);
    if (to != nullptr) node.key() = *to;
    members.push_back({std::move(node), to != nullptr});
  }
  auto before = [](const Member& a, const Member& b) {
    if (common::NameBefore(a.node.key(), b.node.key())) return true;
    return !a.moved && b.moved && !common::NameBefore(b.node.key(), a.node.key());
  };
  // No two members tie, so std::sort (which sorts short runs by insertion,
  // allocating nothing) gives the one order.
  std::sort(members.begin(), members.end(), before);
  for (size_t i = 0; i < members.size(); ++i) {
    const bool replaced = i + 1 < members.size() &&
                          !common::NameBefore(members[i].node.key(), members[i + 1].node.key());
    if (!replaced) m.insert(m.end(), std::move(members[i].node));
  }
  members.clear();
}

double numberOrZero(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Member names of the WLCG metadata, in the order they are written.
constexpr std::array<const char*, 6> kMetadataOrder{"producer",    "type", "timestamp",
                                                    "type_prefix", "host", "_id"};

bool isWLCGMetadata(const json& v) {
  if (!v.is_object() || v.size() != kMetadataOrder.size()) return false;
  for (const char* k : kMetadataOrder)
    if (!v.contains(k)) return false;
  return true;
}

}  // namespace

json GStreamMetadata::ToJSONValue() const {
  // Built member by member: an initializer list costs several times more.
  json m(json::value_t::object);
  auto& o = m.get_ref<json::object_t&>();
  o.emplace("producer", Producer);
  o.emplace("type", Type);
  o.emplace("timestamp", Timestamp);
  o.emplace("type_prefix", TypePrefix);
  o.emplace("host", Host);
  o.emplace("_id", ID);
  return m;
}

json TransformCacheEvent(const json& event) { return TransformCacheEvent(json(event)); }

json TransformCacheEvent(json&& event) {
  json out = std::move(event);
  if (!out.is_object()) out = json::object();
  applyRenames(out, kCacheRenames);
  const double bypass = numberOrZero(out, "bytes_bypass_cache");
  const double toDisk = numberOrZero(out, "bytes_to_disk");
  const double prefetch = numberOrZero(out, "bytes_by_prefetch");
  out["bytes_read_by_remote"] = bypass + toDisk;
  out["bytes_explicit_remote_read"] = bypass + toDisk - prefetch;
  return out;
}

json TransformTPCEvent(const json& event) { return TransformTPCEvent(json(event)); }

json TransformTPCEvent(json&& event) {
  json out = std::move(event);
  if (!out.is_object()) out = json::object();
  applyRenames(out, kTPCRenames);
  auto it = out.find("Xeq");
  if (it == out.end()) return out;
  json xeq = std::move(*it);
  out.erase(it);
  if (xeq.is_object()) {
    applyRenames(xeq, kXeqRenames);
    out["xeq"] = std::move(xeq);
  }
  return out;
}

bool CachePathCheckWLCG(std::string_view path) {
  path = common::TrimSpace(path);
  return hasPrefix(path, "/store") || hasPrefix(path, "/user/dteam");
}

namespace {

bool tpcPathIsWLCG(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return hasPrefix(path, "store") || hasPrefix(path, "user/dteam");
}

}  // namespace

bool TPCPathCheckWLCG(std::string_view url) {
  // Servers write plain URLs; only others need the whole parse.
  if (common::PlainUrlPath plain = common::ParsePlainUrlPath(url); plain.plain) {
    return plain.parses && tpcPathIsWLCG(plain.path);
  }
  auto parsed = common::ParseUrl(url);
  return parsed && tpcPathIsWLCG(parsed->path);
}

Result<GStreamMetadata> NewGStreamMetadata(bool isTPC, std::string_view gstreamProducer) {
  GStreamMetadata m;
  m.Producer = std::string(gstreamProducer);
  m.Type = isTPC ? "tpc" : "metric";
  m.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  m.Host = localHostname();
  Result<std::string> id = NewUUIDv4();
  if (!id) return id.error();
  m.ID = std::move(*id);
  return m;
}

Result<json> ConvertGStreamToWLCG(const json& event, bool isTPC, std::string_view /*producer*/,
                          std::string_view /*type*/, std::string_view gstreamProducer) {
  Result<GStreamMetadata> m = NewGStreamMetadata(isTPC, gstreamProducer);
  if (!m) return m.error();
  json out = event;
  if (!out.is_object()) out = json::object();
  out["metadata"] = m->ToJSONValue();
  return out;
}

namespace {

// The WLCG metadata in its field order, as ToJSONValue's members would be
// written.
void writeMetadata(common::JsonWriter& w, const GStreamMetadata& m) {
  w.BeginObject();
  w.Key("producer");
  w.String(m.Producer);
  w.Key("type");
  w.String(m.Type);
  w.Key("timestamp");
  w.Int(m.Timestamp);
  w.Key("type_prefix");
  w.String(m.TypePrefix);
  w.Key("host");
  w.String(m.Host);
  w.Key("_id");
  w.String(m.ID);
  w.EndObject();
}

// The members a stamp and a conversion set, in name order ("from" <
// "metadata" < "server_hostname" < "server_ip" < "sid"); each takes the place
// of an event member of the same name.
class AddedMembers {
 public:
  AddedMembers(const GStreamStamp* stamp, const GStreamMetadata* metadata)
      : stamp_(stamp), metadata_(metadata) {
    if (stamp != nullptr) add(kFrom);
    if (metadata != nullptr) add(kMetadata);
    if (stamp != nullptr) {
      add(kServerHostname);
      add(kServerIP);
      add(kSID);
    }
  }

  // Writes every added member whose name sorts no later than `key`; true
  // when one of them bears `key` itself, whose event member is then left
  // out.
  bool WriteBefore(common::JsonWriter& w, std::string_view key) {
    while (next_ < n_ && !common::NameBefore(key, kNames[kinds_[next_]])) {
      const bool same = !common::NameBefore(kNames[kinds_[next_]], key);
      write(w, kinds_[next_++]);
      if (same) return true;
    }
    return false;
  }
  void WriteRest(common::JsonWriter& w) {
    while (next_ < n_) write(w, kinds_[next_++]);
  }

 private:
  enum Kind { kFrom, kMetadata, kServerHostname, kServerIP, kSID };
  static constexpr std::string_view kNames[] = {"from", "metadata", "server_hostname", "server_ip",
                                                "sid"};

  void add(Kind k) { kinds_[n_++] = k; }
  void write(common::JsonWriter& w, Kind k) const {
    w.Key(kNames[k]);
    switch (k) {
      case kFrom: w.String(stamp_->From); break;
      case kMetadata: writeMetadata(w, *metadata_); break;
      case kServerHostname: w.String(stamp_->ServerHostname); break;
      case kServerIP: w.String(stamp_->ServerIP); break;
      case kSID: w.String(stamp_->ServerID); break;
    }
  }

  const GStreamStamp* stamp_;
  const GStreamMetadata* metadata_;
  std::array<Kind, 5> kinds_{};
  size_t n_ = 0;
  size_t next_ = 0;
};

}  // namespace

Status WriteGStreamEvent(common::JsonWriter& w, const json& event, const GStreamStamp* stamp,
                         const GStreamMetadata* metadata) {
  if (!event.is_object() && stamp == nullptr && metadata == nullptr) {
    return common::WriteJson(w, event);
  }
  // Stamping or converting makes any other value an empty object first.
  static const json kEmpty = json::object();
  const json& members = event.is_object() ? event : kEmpty;
  AddedMembers added(stamp, metadata);
  w.BeginObject();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const std::string& key = it.key();
    if (added.WriteBefore(w, key)) continue;
    w.Key(key);
    const json& v = it.value();
    if (metadata == nullptr && key == "metadata" && isWLCGMetadata(v)) {
      w.BeginObject();
      for (const char* k : kMetadataOrder) {
        w.Key(k);
        if (Status s = common::WriteJson(w, v.at(k)); !s) return s;
      }
      w.EndObject();
      continue;
    }
    if (Status s = common::WriteJson(w, v); !s) return s;
  }
  added.WriteRest(w);
  w.EndObject();
  return Ok();
}

Result<std::string> EncodeGStreamEvent(const json& event) {
  common::JsonWriter w(256);
  if (Status s = WriteGStreamEvent(w, event, nullptr, nullptr); !s) return s.error();
  return w.Take();
}

namespace {

// Every event of a packet comes from the same server, so its name is
// looked up once per packet; without a pipeline there is no lookup.
GStreamStamp serverStamp(EnrichmentPipeline* pipeline, const parser::Packet& packet) {
  GStreamStamp s;
  s.ServerID = BuildServerID(packet.Header.ServerStart, packet.RemoteAddr);
  s.ServerIP = extractHostFromRemoteAddr(packet.RemoteAddr);
  if (pipeline != nullptr && !s.ServerIP.empty() && isAddressLike(s.ServerIP)) {
    s.ServerHostname = pipeline->lookupDNSHostname(extractIPFromHost(s.ServerIP));
  }
  if (s.ServerHostname.empty()) s.ServerHostname = s.ServerIP;
  s.From = packet.RemoteAddr;
  return s;
}

}  // namespace

GStreamEvents Correlator::ProcessGStreamPacket(const parser::Packet& packet) {
  GStreamEvents out;
  if (!packet.GStreamRecord) return out;
  const GStreamStamp s = serverStamp(pipeline_, packet);
  out.Type = packet.GStreamRecord->StreamType;
  out.Events.reserve(packet.GStreamRecord->Events.size());
  for (const json& event : packet.GStreamRecord->Events) {
    json e = event.is_object() ? event : json::object();
    e["sid"] = s.ServerID;
    e["server_ip"] = s.ServerIP;
    e["server_hostname"] = s.ServerHostname;
    e["from"] = s.From;
    out.Events.push_back(std::move(e));
  }
  return out;
}

UnstampedGStreamEvents TakeGStreamEvents(EnrichmentPipeline& pipeline, parser::Packet& packet) {
  UnstampedGStreamEvents out;
  if (!packet.GStreamRecord) return out;
  out.Stamp = serverStamp(&pipeline, packet);
  out.Type = packet.GStreamRecord->StreamType;
  out.Events = std::move(packet.GStreamRecord->Events);
  packet.GStreamRecord->Events.clear();
  return out;
}

}  // namespace corvane::collector
