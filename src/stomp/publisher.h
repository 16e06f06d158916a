// Publishing the durable queue to one topic of a STOMP broker. Messages go
// out in queue order, several at a time, each with its own receipt request;
// a message leaves the queue's custody only when its receipt arrives. After
// any failure the connection is replaced and every unreceipted message is
// sent again, in the original order, after a pause that grows with failures
// in a row. The connection is also replaced every hour. On stop, every
// message without a receipt goes back to the queue.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "queue/confirmation_queue.h"

namespace corvane::stomp {

using namespace std::chrono_literals;

struct StompTimings {
  std::chrono::nanoseconds reconnectPause = 5s;
  std::chrono::nanoseconds replaceEvery = 1h;
  std::chrono::nanoseconds receiptTimeout = 30s;
  std::chrono::nanoseconds firstBackoff = 1s;
  std::chrono::nanoseconds maxBackoff = 30s;
  std::chrono::nanoseconds queueReadPause = 100ms;
};

// "/topic/" in front of a topic that does not begin with it.
std::string stompTopic(const std::string& configured);

// Runs until StopStomp; returns at once when the process is already
// stopping.
void StartStomp(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue,
                StompTimings timings = {});

// Stops the publisher by `deadline`, handing every message without a
// receipt back to the queue. Safe from any thread.
void StopStomp(std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::stomp
