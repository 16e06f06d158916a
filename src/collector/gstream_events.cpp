#include "collector/gstream_events.h"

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
  const char* from;
  const char* to;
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

// Moves each present member to its new name, in table order; the new name's
// old value, if any, is overwritten. The map node is re-keyed, not copied.
template <size_t N>
void applyRenames(json& obj, const std::array<Rename, N>& renames) {
  if (!obj.is_object()) return;
  auto& m = obj.get_ref<json::object_t&>();
  for (const auto& r : renames) {
    auto it = m.find(r.from);
    if (it == m.end()) continue;
    auto node = m.extract(it);
    node.key() = r.to;
    m.erase(r.to);
    m.insert(std::move(node));
  }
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

json TransformCacheEvent(const json& event) {
  json out = event;
  if (!out.is_object()) out = json::object();
  applyRenames(out, kCacheRenames);
  const double bypass = numberOrZero(out, "bytes_bypass_cache");
  const double toDisk = numberOrZero(out, "bytes_to_disk");
  const double prefetch = numberOrZero(out, "bytes_by_prefetch");
  out["bytes_read_by_remote"] = bypass + toDisk;
  out["bytes_explicit_remote_read"] = bypass + toDisk - prefetch;
  return out;
}

json TransformTPCEvent(const json& event) {
  json out = event;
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

bool TPCPathCheckWLCG(std::string_view url) {
  auto parsed = common::ParseUrl(url);
  if (!parsed) return false;
  std::string_view path = parsed->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return hasPrefix(path, "store") || hasPrefix(path, "user/dteam");
}

Result<json> ConvertGStreamToWLCG(const json& event, bool isTPC, std::string_view /*producer*/,
                          std::string_view /*type*/, std::string_view gstreamProducer) {
  json out = event;
  if (!out.is_object()) out = json::object();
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
  out["metadata"] = m.ToJSONValue();
  return out;
}

Result<std::string> EncodeGStreamEvent(const json& event) {
  if (!event.is_object()) return common::EncodeJson(event);
  common::JsonWriter w(256);
  w.BeginObject();
  for (auto it = event.begin(); it != event.end(); ++it) {
    w.Key(it.key());
    const json& v = it.value();
    if (it.key() == "metadata" && isWLCGMetadata(v)) {
      w.BeginObject();
      for (const char* k : kMetadataOrder) {
        w.Key(k);
        if (Status s = common::WriteJson(w, v.at(k)); !s) return s.error();
      }
      w.EndObject();
      continue;
    }
    if (Status s = common::WriteJson(w, v); !s) return s.error();
  }
  w.EndObject();
  return w.Take();
}

GStreamEvents Correlator::ProcessGStreamPacket(const parser::Packet& packet) {
  GStreamEvents out;
  if (!packet.GStreamRecord) return out;
  const std::string serverID = BuildServerID(packet.Header.ServerStart, packet.RemoteAddr);
  const std::string serverIP = extractHostFromRemoteAddr(packet.RemoteAddr);
  std::string serverHostname;
  // Once per packet: every event of it comes from the same server.
  if (!serverIP.empty() && isAddressLike(serverIP)) {
    serverHostname = lookupDNSHostname(extractIPFromHost(serverIP));
  }
  if (serverHostname.empty()) serverHostname = serverIP;

  out.Type = packet.GStreamRecord->StreamType;
  out.Events.reserve(packet.GStreamRecord->Events.size());
  for (const json& event : packet.GStreamRecord->Events) {
    json e = event.is_object() ? event : json::object();
    e["sid"] = serverID;
    e["server_ip"] = serverIP;
    e["server_hostname"] = serverHostname;
    e["from"] = packet.RemoteAddr;
    out.Events.push_back(std::move(e));
  }
  return out;
}

}  // namespace corvane::collector
