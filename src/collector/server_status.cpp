#include "collector/server_status.h"

#include <algorithm>

#include "collector/key_builder.h"
#include "collector/text_hash.h"
#include "ops/metrics.h"
#include "parser/wire.h"

namespace corvane::collector {

namespace {

// A quiet server stays listed, as stale, at least this long.
constexpr int64_t kMinLifetime = 3600;
// The packet rate is counted in six buckets of ten seconds.
constexpr int64_t kBucketSeconds = 10;
constexpr size_t kBuckets = 6;

// Packet codes counted apart; everything else in the last slot.
constexpr std::string_view kCodes = "=dfgiprtTuUx";
constexpr size_t kCodeSlots = kCodes.size() + 1;

constexpr std::array<uint8_t, 256> codeSlots() {
  std::array<uint8_t, 256> t{};
  for (auto& s : t) s = static_cast<uint8_t>(kCodes.size());
  for (size_t i = 0; i < kCodes.size(); ++i) t[static_cast<uint8_t>(kCodes[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kCodeSlot = codeSlots();

// The packet loop is each entry's one writer: a plain load and store keeps
// the counters readable by other threads without a locked instruction.
template <typename T>
void bump(std::atomic<T>& a, T n = 1) {
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The host of an identification record: after the last "@" of its first
// line (the server's own identity, user.pid:sid@host).
std::string_view identityHost(std::string_view info) {
  const std::string_view first = info.substr(0, info.find('\n'));
  const auto at = first.rfind('@');
  return at == std::string_view::npos ? std::string_view() : first.substr(at + 1);
}

}  // namespace

ops::StreamFamily FamilyOf(uint8_t code) {
  if (code == 'f') return ops::kFamilyFile;
  if (code == 'g') return ops::kFamilyGStream;
  return ops::kFamilyMap;
}

// ---- PseqGaps ----

void PseqGaps::mark(uint8_t s, bool on) {
  const uint64_t bit = uint64_t{1} << (s & 63);
  if (on) {
    seen_[s >> 6] |= bit;
  } else {
    seen_[s >> 6] &= ~bit;
  }
}

void PseqGaps::Observe(uint8_t seq, int64_t now) {
  if (!started_) {
    // What came before the first packet seen is not known: nothing is
    // missing behind it.
    started_ = true;
    last_ = seq;
    seen_.fill(~uint64_t{0});
    return;
  }
  Confirm(now);
  const uint8_t ahead = static_cast<uint8_t>(seq - last_);
  if (ahead == 0) return;  // a duplicate
  if (ahead < 128) {
    // The numbers skipped are missing until they arrive or have waited;
    // each slot now stands for the number 256 after the one it held.
    for (uint8_t s = static_cast<uint8_t>(last_ + 1); s != seq; ++s) mark(s, false);
    mark(seq, true);
    if (ahead > 1) {
      if (missing_ == 0) missingSince_ = now;
      missing_ += ahead - 1;
    }
    last_ = seq;
    return;
  }
  // Behind the last: a late packet. Within the last 128 numbers it may fill
  // a gap still waiting.
  const uint8_t behind = static_cast<uint8_t>(last_ - seq);
  if (behind < 128 && !seen(seq)) {
    mark(seq, true);
    if (missing_ > 0) --missing_;
  }
}

void PseqGaps::Confirm(int64_t now) {
  if (missing_ == 0 || now - missingSince_ < kReorderWait) return;
  lost_ += missing_;
  missing_ = 0;
  // Past waiting: a packet that arrives even later changes nothing.
  seen_.fill(~uint64_t{0});
}

// ---- The table ----

struct ServerStatusTable::Entry {
  std::string serverID;
  std::string address;
  int32_t start = 0;
  bool other = false;
  // Under the table's lock.
  std::string site, host, program, version;

  std::atomic<int64_t> firstSeen{0};
  std::atomic<int64_t> lastSeen{0};
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> parseErrors{0};
  std::atomic<uint64_t> records{0};
  std::atomic<int64_t> openFiles{0};
  std::array<std::atomic<uint64_t>, kCodeSlots> codePackets{};
  std::array<std::atomic<uint64_t>, kCodeSlots> codeBytes{};
  std::array<std::atomic<uint64_t>, ops::kStreamFamilies> lost{};
  std::array<std::atomic<uint64_t>, ops::kStreamFamilies> missing{};
  std::array<std::atomic<int64_t>, kBuckets> bucketSlot{};
  std::array<std::atomic<uint64_t>, kBuckets> bucketCount{};

  // The packet loop's alone.
  PseqGaps mapGaps, fileGaps;
  std::vector<std::pair<uint8_t, PseqGaps>> gstreamGaps;  // by stream type

  PseqGaps& gapsOf(uint8_t code, std::span<const uint8_t> data) {
    if (code == 'f') return fileGaps;
    if (code != 'g') return mapGaps;
    // Each g-stream of a server (cache, third-party copy, ...) numbers its
    // packets itself; its type is the top byte of the identifier.
    const uint8_t type = data.size() > 16 ? data[16] : 0;
    for (auto& [t, g] : gstreamGaps) {
      if (t == type) return g;
    }
    return gstreamGaps.emplace_back(type, PseqGaps()).second;
  }

  // Publishes a family's counts and the confirmed lost ones to the metric.
  void publish(ops::StreamFamily f) {
    uint64_t l = 0, m = 0;
    if (f == ops::kFamilyGStream) {
      for (const auto& [t, g] : gstreamGaps) {
        l += g.Lost();
        m += g.Missing();
      }
    } else {
      const PseqGaps& g = f == ops::kFamilyFile ? fileGaps : mapGaps;
      l = g.Lost();
      m = g.Missing();
    }
    const uint64_t before = lost[f].load(std::memory_order_relaxed);
    if (l != before) {
      ops::M().packets_lost.Inc(l - before);
      lost[f].store(l, std::memory_order_relaxed);
    }
    missing[f].store(m, std::memory_order_relaxed);
  }

  void countRate(int64_t now) {
    const int64_t slot = now / kBucketSeconds;
    const size_t i = static_cast<size_t>(slot % static_cast<int64_t>(kBuckets));
    if (bucketSlot[i].load(std::memory_order_relaxed) != slot) {
      bucketCount[i].store(0, std::memory_order_relaxed);
      bucketSlot[i].store(slot, std::memory_order_relaxed);
    }
    bump(bucketCount[i]);
  }
};

size_t ServerStatusTable::KeyHash::operator()(const Key& k) const {
  return static_cast<size_t>(HashText(k.addr) ^ (static_cast<uint64_t>(static_cast<uint32_t>(k.start)) * 0x9E3779B97F4A7C15ULL));
}

ServerStatusTable::ServerStatusTable(ServerStatusLimits limits) : limits_(std::move(limits)) {
  if (!limits_.Listed) limits_.Listed = std::make_shared<std::atomic<int64_t>>(0);
}

ServerStatusTable::~ServerStatusTable() {
  limits_.Listed->fetch_sub(static_cast<int64_t>(servers_.size()));
}

int64_t ServerStatusTable::lifetime() const { return std::max(limits_.EntryTTLSeconds, kMinLifetime); }

ServerStatusTable::Entry* ServerStatusTable::lookup(int32_t start, std::string_view addr, int64_t now) {
  if (last_ != nullptr && last_->start == start && last_->address == addr) return last_;
  auto it = servers_.find(Key{start, addr});
  Entry* e = it != servers_.end() ? it->second.get() : add(start, addr, now);
  last_ = e;
  return e;
}

ServerStatusTable::Entry* ServerStatusTable::add(int32_t start, std::string_view addr, int64_t now) {
  // Every packet of a server beyond the bound comes here: once full, a read
  // of the shared count is all it costs.
  if (limits_.Listed->load(std::memory_order_relaxed) >= limits_.MaxServers) return otherEntry(now);
  if (limits_.Listed->fetch_add(1) >= limits_.MaxServers) {
    limits_.Listed->fetch_sub(1);  // another shard took the last place
    return otherEntry(now);
  }
  auto e = std::make_unique<Entry>();
  e->firstSeen.store(now, std::memory_order_relaxed);
  e->serverID = BuildServerID(start, addr);
  e->address = std::string(addr);
  e->start = start;
  Entry* raw = e.get();
  std::lock_guard lock(mu_);
  servers_.emplace(Key{start, raw->address}, std::move(e));
  return raw;
}

ServerStatusTable::Entry* ServerStatusTable::otherEntry(int64_t now) {
  if (!other_) {
    auto e = std::make_unique<Entry>();
    e->firstSeen.store(now, std::memory_order_relaxed);
    e->serverID = "other";
    e->other = true;
    std::lock_guard lock(mu_);
    other_ = std::move(e);
  }
  // Its gaps mean nothing: the servers in it number their packets apart.
  return other_.get();
}

ServerStatusTable::Entry* ServerStatusTable::Received(std::string_view remoteAddr,
                                                      std::span<const uint8_t> data, int64_t now) {
  if (data.size() < 8 || data[0] == '<') return nullptr;
  const uint8_t code = data[0];
  const uint8_t pseq = data[1];
  const auto start = static_cast<int32_t>(parser::wire::U32(data.data() + 4));
  Entry* e = lookup(start, remoteAddr, now);
  bump(e->packets);
  bump<uint64_t>(e->bytes, data.size());
  bump(e->codePackets[kCodeSlot[code]]);
  bump<uint64_t>(e->codeBytes[kCodeSlot[code]], data.size());
  e->lastSeen.store(now, std::memory_order_relaxed);
  e->countRate(now);
  if (!e->other) {
    e->gapsOf(code, data).Observe(pseq, now);
    e->publish(FamilyOf(code));
  }
  return e;
}

void ServerStatusTable::ParseFailed(Entry* e) {
  if (e != nullptr) bump(e->parseErrors);
}

void ServerStatusTable::Recorded(Entry* e, size_t records) {
  if (e != nullptr && records > 0) bump<uint64_t>(e->records, records);
}

void ServerStatusTable::Parsed(Entry* e, const parser::Packet& packet) {
  if (e == nullptr) return;
  if (!packet.FileRecords.empty()) {
    // What the server says of its own files: opened and not closed yet.
    int64_t open = e->openFiles.load(std::memory_order_relaxed);
    for (const auto& r : packet.FileRecords) {
      if (std::holds_alternative<parser::FileOpenRecord>(r)) {
        ++open;
      } else if (std::holds_alternative<parser::FileCloseRecord>(r) && open > 0) {
        --open;
      }
    }
    e->openFiles.store(open, std::memory_order_relaxed);
  }
  if (packet.ServerInfo && !e->other) {
    const parser::ServerInfo& si = *packet.ServerInfo;
    const std::string_view host = packet.MapRecord ? identityHost(packet.MapRecord->Info) : std::string_view();
    if (e->site != si.Site || e->program != si.Program || e->version != si.Version || e->host != host) {
      std::lock_guard lock(mu_);
      e->site = si.Site;
      e->host = std::string(host);
      e->program = si.Program;
      e->version = si.Version;
    }
  }
}

void ServerStatusTable::Sweep(int64_t now) {
  if (now == lastSweep_) return;
  lastSweep_ = now;
  const int64_t oldest = now - lifetime();
  std::vector<std::unique_ptr<Entry>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      Entry& e = *it->second;
      if (e.lastSeen.load(std::memory_order_relaxed) < oldest) {
        gone.push_back(std::move(it->second));
        it = servers_.erase(it);
        continue;
      }
      e.mapGaps.Confirm(now);
      e.fileGaps.Confirm(now);
      for (auto& [t, g] : e.gstreamGaps) g.Confirm(now);
      for (size_t f = 0; f < ops::kStreamFamilies; ++f) e.publish(static_cast<ops::StreamFamily>(f));
      ++it;
    }
    if (other_ && other_->lastSeen.load(std::memory_order_relaxed) < oldest) gone.push_back(std::move(other_));
  }
  for (const auto& e : gone) {
    if (e.get() == last_) last_ = nullptr;
    if (!e->other) limits_.Listed->fetch_sub(1);
  }
}

size_t ServerStatusTable::Size() const {
  std::lock_guard lock(mu_);
  return servers_.size();
}

void ServerStatusTable::fillRow(const Entry& e, ops::ServerStatusRow& r, int64_t now) const {
  auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  r.ServerID = e.serverID;
  r.Address = e.address;
  r.Site = e.site;
  r.Host = e.host;
  r.Program = e.program;
  r.Version = e.version;
  r.Other = e.other;
  r.FirstSeen = load(e.firstSeen);
  r.LastSeen = load(e.lastSeen);
  r.Packets = load(e.packets);
  r.Bytes = load(e.bytes);
  r.ParseErrors = load(e.parseErrors);
  r.Records = load(e.records);
  r.OpenFiles = load(e.openFiles);
  r.LostConfirmed = 0;
  for (size_t f = 0; f < ops::kStreamFamilies; ++f) {
    const uint64_t l = load(e.lost[f]);
    r.Lost[f] = l + load(e.missing[f]);
    r.LostConfirmed += l;
  }
  r.Stale = now - r.LastSeen >= limits_.StaleAfterSeconds;
  // Packets in the buckets of the last minute, over the time they cover
  // (less for a server first seen within it).
  const int64_t slot = now / kBucketSeconds;
  uint64_t n = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    const int64_t s = load(e.bucketSlot[i]);
    if (s > slot - static_cast<int64_t>(kBuckets) && s <= slot) n += load(e.bucketCount[i]);
  }
  const int64_t from = std::max((slot - static_cast<int64_t>(kBuckets) + 1) * kBucketSeconds, r.FirstSeen);
  r.PacketsPerSecond = static_cast<double>(n) / static_cast<double>(std::max<int64_t>(now - from + 1, 1));
  r.ByCode.clear();
  for (size_t i = 0; i < kCodeSlots; ++i) {
    const uint64_t p = load(e.codePackets[i]);
    if (p == 0) continue;
    r.ByCode.push_back({i < kCodes.size() ? kCodes[i] : '?', p, load(e.codeBytes[i])});
  }
}

void ServerStatusTable::AppendRows(std::vector<ops::ServerStatusRow>& out, int64_t now) const {
  const int64_t oldest = now - lifetime();
  std::lock_guard lock(mu_);
  for (const auto& [k, e] : servers_) {
    // Expired but not yet swept (the shard saw no packet since): gone.
    if (e->lastSeen.load(std::memory_order_relaxed) < oldest) continue;
    fillRow(*e, out.emplace_back(), now);
  }
  if (other_) fillRow(*other_, out.emplace_back(), now);
}

}  // namespace corvane::collector
