// Session: one connection to an AMQP broker with one channel in
// publisher-confirm mode, kept alive on its own. Its task dials, opens the
// channel, switches it to confirm mode, reopens the channel when it closes
// and dials again when the connection is lost. rabbitmq-c is not
// thread-safe, so that task is also the only one that touches the
// connection: publishes are handed to it and written in the order they were
// given their delivery tags.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "amqp/channel_source.h"
#include "common/url.h"

namespace corvane::amqp {

struct SessionSettings {
  // Shown by the broker as the connection's "connection_name", so an
  // operator can tell which worker a connection belongs to.
  std::string connectionName = "corvane";
  // Delivery mode 2: a durable queue keeps the message across a broker
  // restart. Off, messages are transient.
  bool persistent = false;
  // More nodes of the same broker (a cluster), with their credentials. The
  // session dials `url` first; a dial that fails moves on to the next node
  // in this order (after the usual pause), and a connection that is lost is
  // dialled again at `url` or, when it was `url`'s, at the next node. So a
  // session always returns to its first node, and a node that died is left
  // at once.
  std::vector<common::Url> failover;
};

// A session for `url` (copied) whose confirmation queue holds twice the
// confirm `window`, but never fewer than 1024. Returns at once: the session
// connects in the background, and current() gives none until it is ready.
std::unique_ptr<channelSource> NewSession(const common::Url& url, int64_t window,
                                          SessionSettings settings = {});

}  // namespace corvane::amqp
