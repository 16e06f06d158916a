// A packet source for tests: delivers a fixed list of packets, then ends.
#pragma once

#include <vector>

#include "input/packet_source.h"

namespace corvane::testing {

class ListSource : public input::PacketSource {
 public:
  explicit ListSource(std::vector<input::PacketWithAddr> packets) : queue_(packets.size() + 1) {
    for (auto& p : packets) queue_.TrySend(std::move(p));
    queue_.Close();
  }
  input::PacketQueue& PacketsWithAddr() override { return queue_; }
  Status Start() override { return Ok(); }
  Status Stop() override { return Ok(); }

 private:
  input::PacketQueue queue_;
};

}  // namespace corvane::testing
