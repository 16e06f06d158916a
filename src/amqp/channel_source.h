// The seam between an AMQP session and the publish worker that uses it. A
// worker sees only these two interfaces: a source that hands out the current
// confirm-mode channel (or none while it reconnects), and the channel itself,
// which publishes and reports the broker's confirmations. Tests of the worker
// supply their own source; the collector's is Session (session.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/channel.h"
#include "common/error.h"

namespace corvane::amqp {

// The broker's verdict on one published message. An acknowledgement that
// covers several messages at once ("multiple") arrives as one Confirmation
// per delivery tag, in ascending tag order.
struct Confirmation {
  uint64_t deliveryTag = 0;
  bool ack = false;  // true for basic.ack, false for basic.nack

  bool operator==(const Confirmation&) const = default;
};

// One channel in publisher-confirm mode. Safe to use from the worker's task
// while the session's own task does the network I/O.
class confirmChannel {
 public:
  virtual ~confirmChannel() = default;

  // Closes the channel without waiting for the broker's reply; the result is
  // of no interest. Afterwards publish fails and confirms() is closed.
  virtual void close() = 0;

  // The confirmations of this channel. The queue is closed once the channel
  // is gone (closed by either side, or its connection lost), so a receiver
  // that gets nothing from a closed, drained queue knows to give the channel
  // up. It holds at least twice the worker's window, so it never fills while
  // the worker keeps to its window.
  virtual common::Channel<Confirmation>& confirms() = 0;

  // Sends one message to `exchange` with an empty routing key and content
  // type "text/plain", and gives its delivery tag: 1, 2, 3 ... in the order
  // of the calls, which is the order the broker numbers them in. Returns at
  // once; the bytes are copied. An error means the message was not sent and
  // used no tag. A message accepted here but lost with its connection is
  // never confirmed: the worker learns of it from confirms() being closed.
  virtual Result<uint64_t> publish(std::string_view exchange, std::string_view body) = 0;
};

// Something that keeps a confirm-mode channel open on its own and hands out
// the current one.
class channelSource {
 public:
  virtual ~channelSource() = default;

  // Stops for good: closes the channel and the connection. An error when
  // there was nothing to close ("already closed: not connected to the
  // server") or the close failed. Safe to call more than once, from any task.
  virtual Status Close() = 0;

  // The channel to publish on now, or none while (re)connecting. Never waits
  // on the network. Each new channel is a new object, so comparing pointers
  // tells a fresh channel from one that was seen to fail.
  virtual std::shared_ptr<confirmChannel> current() = 0;
};

}  // namespace corvane::amqp
