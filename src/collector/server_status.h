// Per-server status kept by a correlation shard: for each server ID the shard
// owns, what its packets said (address, identification, packets and bytes by
// code, parse errors, records, open files, first and last packet) and how
// many of its packets never arrived, from the gaps in each stream's header
// sequence number. The shard's packet loop is the one writer and takes no
// lock per packet: only a new server, a new identification and the expiry
// sweep take the table's lock, which readers (the status routes) share.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ops/server_status.h"
#include "parser/packet.h"

namespace corvane::collector {

// The family whose sequence counter a packet code advances: a server numbers
// its map-like packets ("=", "d", "i", "u", "U", "T", "t", "r", ...) with one
// counter, its "f" packets with another and each of its g-streams with one
// of its own.
ops::StreamFamily FamilyOf(uint8_t code);

// The loss count of one stream, from consecutive sequence numbers modulo 256.
// A jump forward of 2 to 127 counts the skipped numbers as missing; a
// duplicate, a packet behind the last (reordering) and a jump of 128 or more
// (a late packet, or a run of losses too long to tell from one) count
// nothing. A late packet whose number was missing takes it back, as long as
// the gap is still waiting (see Confirm): missing numbers become lost once
// they have waited kReorderWait seconds.
class PseqGaps {
 public:
  static constexpr int64_t kReorderWait = 2;

  // One packet with sequence number `seq`, received at `now` (seconds).
  void Observe(uint8_t seq, int64_t now);
  // Moves missing numbers that waited long enough into the lost count.
  void Confirm(int64_t now);

  uint64_t Lost() const { return lost_; }        // confirmed
  uint64_t Missing() const { return missing_; }  // still waiting
  bool Started() const { return started_; }

 private:
  bool seen(uint8_t s) const { return (seen_[s >> 6] >> (s & 63)) & 1; }
  void mark(uint8_t s, bool on);

  bool started_ = false;
  uint8_t last_ = 0;
  uint64_t lost_ = 0;
  uint64_t missing_ = 0;
  int64_t missingSince_ = 0;
  // Which of the last 128 numbers arrived (or are past waiting), by number.
  std::array<uint64_t, 4> seen_{};
};

struct ServerStatusLimits {
  int64_t EntryTTLSeconds = 300;   // a quiet server's entry lasts at least an hour anyway
  int64_t StaleAfterSeconds = 60;  // no packet for this long: shown as stale
  int64_t MaxServers = 10000;      // over every shard; later servers go to "other"
  // Servers listed over every shard's table; null: this table alone.
  std::shared_ptr<std::atomic<int64_t>> Listed;
};

class ServerStatusTable {
 public:
  struct Entry;

  explicit ServerStatusTable(ServerStatusLimits limits);
  ~ServerStatusTable();
  ServerStatusTable(const ServerStatusTable&) = delete;
  ServerStatusTable& operator=(const ServerStatusTable&) = delete;

  // ---- The shard's packet loop only ----

  // One received packet, before it is parsed: `data` is the whole packet.
  // Returns the server's entry (valid until the next Sweep), or null for
  // a packet without a binary header (too short, or XML).
  Entry* Received(std::string_view remoteAddr, std::span<const uint8_t> data, int64_t now);
  // The packet of `e` did not parse.
  void ParseFailed(Entry* e);
  // The packet of `e` parsed (before it is handed on).
  void Parsed(Entry* e, const parser::Packet& packet);
  // The correlator made `records` records of the packet of `e`.
  void Recorded(Entry* e, size_t records);
  // Drops servers quiet for longer than their lifetime and confirms waiting
  // gaps. Cheap to call often: it works at most once a second.
  void Sweep(int64_t now);

  // ---- Any thread ----

  // Appends a row per listed server (and the "other" row when servers were
  // beyond the bound) as of `now`.
  void AppendRows(std::vector<ops::ServerStatusRow>& out, int64_t now) const;
  size_t Size() const;

 private:
  struct Key {
    int32_t start;
    std::string_view addr;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  Entry* lookup(int32_t start, std::string_view addr, int64_t now);
  Entry* add(int32_t start, std::string_view addr, int64_t now);
  Entry* otherEntry(int64_t now);
  int64_t lifetime() const;
  void fillRow(const Entry& e, ops::ServerStatusRow& r, int64_t now) const;

  ServerStatusLimits limits_;
  mutable std::mutex mu_;  // the map's shape and the entries' texts
  std::unordered_map<Key, std::unique_ptr<Entry>, KeyHash> servers_;
  std::unique_ptr<Entry> other_;
  Entry* last_ = nullptr;  // the entry of the previous packet
  int64_t lastSweep_ = 0;
};

}  // namespace corvane::collector
