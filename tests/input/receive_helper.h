// Taking packets from a source's queue in tests, with a generous deadline so
// that a broken source fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "input/packet_source.h"

namespace corvane::input::testing {

inline std::optional<PacketWithAddr> ReceiveWithin(PacketQueue& q,
                                                   std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::stop_source deadline;
  std::jthread timer([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, limit, [] { return false; }) && !st.stop_requested()) {
      deadline.request_stop();
    }
  });
  return q.Receive(deadline.get_token());
}

inline std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Polls `cond` until it holds or about ten seconds have passed.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace corvane::input::testing
