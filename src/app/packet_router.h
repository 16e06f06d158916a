// The packet router: the entry point of the correlation shards. Every packet
// any source delivers (sender address and bytes) goes, before it is parsed,
// to the shard its sender belongs to. All correlation state is per server and
// a server is identified by its exact sender address, so a sender's packets
// always reach the same shard, in the order they arrived, and no shard ever
// needs another's state.
//
// Senders are dealt to the shards in turn as they first appear, so that a
// handful of busy servers spread over as many shards as there are servers
// (hashing 8 addresses onto 8 shards leaves some shards with two and others
// idle). Past kMaxDealtSenders distinct addresses, new ones are hashed: a
// stream of forged sender addresses cannot grow the table without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "input/packet_source.h"

namespace corvane::app {

// Datagrams each shard's queue holds. Small on purpose: the shards' slack is
// the source's queue, and a router that finds a shard full waits for it.
inline constexpr size_t kShardQueueCapacity = 8192;
// Distinct sender addresses dealt to shards in turn; later ones are hashed.
inline constexpr size_t kMaxDealtSenders = 65536;

class PacketRouter {
 public:
  // `shards` queues (at least one) of `capacity` packets each.
  explicit PacketRouter(size_t shards, size_t capacity = kShardQueueCapacity);

  size_t Shards() const { return queues_.size(); }

  // The shard of a sender address: the same text always gives the same
  // shard. Not safe for concurrent use: one task routes.
  size_t ShardOf(const std::string& remoteAddr);

  // Hands packets to their shards' queues, each sender's in order, waiting
  // for room. False when the router was closed or `stop` requested first
  // (the packets not yet handed over are dropped).
  bool Route(input::PacketWithAddr packet, std::stop_token stop = {});
  bool RouteBatch(std::vector<input::PacketWithAddr>& packets, std::stop_token stop = {});

  // No more packets: each shard's queue closes, and its loop ends once it has
  // taken what is queued.
  void Close();

  input::PacketQueue& Queue(size_t shard) { return *queues_[shard]; }

 private:
  std::vector<std::unique_ptr<input::PacketQueue>> queues_;
  std::vector<std::vector<input::PacketWithAddr>> pending_;  // per shard, reused by RouteBatch
  std::unordered_map<std::string, uint32_t> dealt_;  // sender address -> shard
  size_t next_ = 0;                                  // the shard the next new sender gets
};

}  // namespace corvane::app
