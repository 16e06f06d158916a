// Publishing the durable queue to one topic of a STOMP broker. Messages go
// out in queue order, several at a time, each with its own receipt request;
// a message leaves the queue's custody only when its receipt arrives (the
// custody loop of publish/custody.h). After any failure the connection is
// replaced and every unreceipted message is sent again, in the original
// order; failures in a row pause longer each time. The connection is also
// replaced every hour, once the receipts of what is out are in, so that the
// replacement sends nothing twice. On stop, nothing more is sent, the
// receipts on their way are read, and only the messages still without one go
// back to the queue, so that a clean restart sends nothing twice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/url.h"
#include "config/config.h"
#include "publish/clock.h"
#include "publish/custody.h"
#include "publish/feeder.h"
#include "publish/publisher.h"
#include "queue/confirmation_queue.h"
#include "stomp/connection.h"

namespace corvane::stomp {

struct StompTimings {
  std::chrono::nanoseconds reconnectPause = std::chrono::seconds(5);
  std::chrono::nanoseconds replaceEvery = std::chrono::hours(1);
  std::chrono::nanoseconds receiptTimeout = publish::kConfirmTimeout;
  std::chrono::nanoseconds firstBackoff = publish::kInitialBackoff;
  std::chrono::nanoseconds maxBackoff = publish::kMaxBackoff;
  std::chrono::nanoseconds queueReadPause = publish::kQueueReadPause;
  // At the stop, the receipts still out are waited for until none has come
  // for this long (or the stop's deadline is near).
  std::chrono::nanoseconds stopReceiptQuiet = std::chrono::seconds(2);
};

// How the publisher reaches its broker: NewStompConnection, or a test's own
// (OpenStompConnection over a fake stream).
using StompDialer =
    std::function<Result<std::unique_ptr<StompConnection>>(const common::Url& url, const StompOptions& opts)>;

// What tests put in the place of the network and of the steady clock.
struct StompSeams {
  StompDialer dial;
  std::shared_ptr<publish::Clock> clock;
};

// "/topic/" in front of a topic that does not begin with it.
std::string stompTopic(const std::string& configured);

// STOMP publishing from `queue` to the configured broker and topic, as the
// process's owner holds it.
std::unique_ptr<publish::Publisher> NewStompPublisher(const config::Config& config,
                                                      std::shared_ptr<queue::ConfirmationQueue> queue,
                                                      StompTimings timings = {}, StompSeams seams = {});

}  // namespace corvane::stomp
