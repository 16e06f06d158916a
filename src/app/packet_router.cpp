#include "app/packet_router.h"

#include <cstddef>
#include <span>
#include <utility>

#include "collector/text_hash.h"
#include "config/memory_limit.h"

namespace corvane::app {

// memory_limit counts the shards' queues at this size.
static_assert(kShardQueueCapacity == config::kShardQueueDatagrams);

PacketRouter::PacketRouter(size_t shards, size_t capacity) {
  // With no queues, the modulo in ShardOf would divide by zero.
  if (shards == 0) shards = 1;
  queues_.reserve(shards);
  for (size_t i = 0; i < shards; ++i) {
    queues_.push_back(std::make_unique<input::PacketQueue>(capacity));
  }
  pending_.resize(shards);
}

size_t PacketRouter::ShardOf(const std::string& remoteAddr) {
  if (queues_.size() == 1) return 0;
  if (auto it = dealt_.find(remoteAddr); it != dealt_.end()) return it->second;
  // Entries are never removed, so once the table is full an unlisted address hashes to the same
  // shard every time.
  if (dealt_.size() >= kMaxDealtSenders) {
    // The high half of the hash is the best mixed.
    return (collector::HashText(remoteAddr) >> 32) % queues_.size();
  }
  const auto shard = static_cast<uint32_t>(next_);
  // With 3 shards, new senders get 0, 1, 2, then 0 again.
  next_ = (next_ + 1) % queues_.size();
  dealt_.emplace(remoteAddr, shard);
  return shard;
}

bool PacketRouter::Route(input::PacketWithAddr packet, std::stop_token stop) {
  const size_t shard = ShardOf(packet.RemoteAddr);
  return queues_[shard]->Send(std::move(packet), std::move(stop));
}

bool PacketRouter::RouteBatch(std::vector<input::PacketWithAddr>& packets,
                              std::stop_token stop) {
  for (auto& p : packets) {
    const size_t shard = ShardOf(p.RemoteAddr);
    pending_[shard].push_back(std::move(p));
  }
  packets.clear();
  // Every shard first gets what fits: waiting for one full queue before the
  // others had their share would leave them idle behind it.
  bool full = false;
  for (size_t i = 0; i < pending_.size(); ++i) {
    auto& mine = pending_[i];
    if (mine.empty()) continue;
    const size_t taken = queues_[i]->TrySendSome(std::span(mine));
    mine.erase(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(taken));
    full = full || !mine.empty();
  }
  if (!full) return true;
  bool ok = true;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].empty()) continue;
    ok = queues_[i]->SendAll(pending_[i], stop) && ok;
    pending_[i].clear();
  }
  return ok;
}

void PacketRouter::Close() {
  for (auto& q : queues_) q->Close();
}

}  // namespace corvane::app
