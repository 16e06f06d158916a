// One AMQP 0-9-1 connection over rabbitmq-c: dial (TCP or verified TLS),
// login with client properties, channels, publishing, and frames read one at
// a time and handed back as plain events, so a caller can drive confirms,
// closes and flow control from its own loop. rabbitmq-c is not thread-safe:
// one task owns an AmqpConnection and makes every call on it, except
// Interrupt(), which any task may call to unblock that owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "amqp/connection_settings.h"
#include "common/error.h"

struct amqp_connection_state_t_;
struct amqp_rpc_reply_t_;

namespace corvane::amqp {

struct DialOptions {
  std::string connectionName;                  // the "connection_name" client property
  std::chrono::seconds heartbeat{10};
  std::chrono::milliseconds connectTimeout{5000};  // TCP connect, and the TLS handshake
  std::chrono::milliseconds loginTimeout{5000};    // the AMQP handshake and login
  std::chrono::milliseconds rpcTimeout{5000};      // each later synchronous request
};

// What one frame from the broker means to a client.
struct FrameEvent {
  enum class Kind {
    None,             // nothing arrived in time
    Ack,              // basic.ack: deliveryTag, multiple
    Nack,             // basic.nack: deliveryTag, multiple
    Return,           // basic.return: replyCode, text (its content frames follow as Other)
    ChannelClose,     // the broker closed `channel`: replyCode, text
    ChannelCloseOk,   // our channel.close was answered
    ConnectionClose,  // the broker closed the connection: replyCode, text
    Blocked,          // connection.blocked: text is the broker's reason
    Unblocked,        // connection.unblocked
    Deliver,          // basic.deliver: deliveryTag; its header and body frames follow
    ContentHeader,    // a content header: bodySize
    ContentBody,      // one content body frame: text holds its bytes
    Cancel,           // basic.cancel: the broker ended our consumer (its queue is gone)
    Other,            // anything else (content frames, methods we do not act on)
  };
  Kind kind = Kind::None;
  uint16_t channel = 0;
  uint64_t deliveryTag = 0;
  bool multiple = false;
  uint16_t replyCode = 0;
  uint64_t bodySize = 0;
  std::string text;
};

struct PublishProperties {
  std::string_view contentType = "text/plain";
  bool persistent = false;  // delivery mode 2 when set; otherwise no delivery mode
  bool mandatory = false;   // an unroutable message comes back as basic.return before its ack
};

class AmqpConnection;
struct ReadShare;

// Connects and logs in. Errors name the broker by its redacted URL.
Result<std::unique_ptr<AmqpConnection>> NewAmqpConnection(const ConnectionSettings& settings,
                                                          const DialOptions& options);

class AmqpConnection {
 public:
  // Drops the socket without a closing handshake (see Close for that).
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // Synchronous requests; they wait at most the rpc time-out. A failure that
  // leaves the connection unusable also marks it closed.
  Status OpenChannel(uint16_t channel);
  Status ConfirmSelect(uint16_t channel);

  // Writes one basic.publish (mandatory and immediate off) with its content.
  Status Publish(uint16_t channel, std::string_view exchange, std::string_view routingKey,
                 std::string_view body, const PublishProperties& props);

  // Consuming. Each waits for the broker's answer; a refusal that closes the
  // channel is answered, so the error leaves the connection usable.
  Status Qos(uint16_t channel, uint16_t prefetchCount);
  Status DeclareQueuePassive(uint16_t channel, std::string_view queue);
  Status Consume(uint16_t channel, std::string_view queue);
  // basic.ack, and basic.nack of one delivery without requeue; not waited for.
  Status Ack(uint16_t channel, uint64_t deliveryTag, bool multiple);
  Status Reject(uint16_t channel, uint64_t deliveryTag);
  // A heartbeat frame, for a task that cannot read for a while: rabbitmq-c
  // sends its own only from inside its calls.
  Status SendHeartbeat();

  // Sends channel.close without waiting; the answer comes as ChannelCloseOk.
  Status SendChannelClose(uint16_t channel);
  // Answers the broker's channel.close or connection.close.
  Status SendChannelCloseOk(uint16_t channel);
  Status SendConnectionCloseOk();

  // The closing handshake, bounded by the rpc time-out; the connection is
  // closed afterwards whatever the outcome.
  Status Close();

  // The next frame, waiting up to `wait` (zero only takes what has already
  // arrived). Heartbeats are answered inside. One call reads at most a
  // bounded share of bytes, so a peer that floods heartbeats (which are
  // consumed inside) cannot hold the caller: the call then returns None with
  // Buffered() true. An error means the connection
  // is lost, and it is then marked closed; that includes a broker that has
  // sent nothing, not even a heartbeat, for two heartbeat intervals.
  Result<FrameEvent> Next(std::chrono::milliseconds wait);

  // True when something has arrived that Next would return without waiting
  // on the socket, or when the last read stopped at its share of bytes.
  bool Buffered() const;

  // Whether a publish of about `bytes` fits into the socket's send buffer
  // now. rabbitmq-c waits without limit for room to write, so a peer that
  // stops reading (a frozen broker) would hold a writer that does not ask
  // first for as long as it is frozen, heartbeats and closes unseen.
  bool HasRoomFor(size_t bytes) const;

  // Waits until the socket is readable, `wakeFd` (when not -1) is readable,
  // or `wait` has passed. Leaves both readable.
  void WaitReadable(int wakeFd, std::chrono::milliseconds wait) const;

  // True once the connection is known to be unusable.
  bool IsClosed() const { return closed_; }

  // Shuts the socket down from any task, so that a call stuck on it in the
  // owning task returns with an error. Does nothing once the connection is
  // gone.
  void Interrupt();

  const std::string& Redacted() const { return redacted_; }

 private:
  friend Result<std::unique_ptr<AmqpConnection>> NewAmqpConnection(const ConnectionSettings& settings,
                                                                   const DialOptions& options);
  AmqpConnection() = default;
  Result<FrameEvent> nextNow();
  Error lost(std::string_view what, int status);
  Error rpcError(std::string_view what);  // of the last synchronous request
  Error rpcError(std::string_view what, const amqp_rpc_reply_t_& reply);

  amqp_connection_state_t_* conn_ = nullptr;
  std::unique_ptr<ReadShare> share_;  // owned here; the socket's reads go through it
  bool shareSpent_ = false;           // the last read stopped at its share
  int fd_ = -1;
  bool closed_ = false;
  std::string redacted_;
  std::chrono::milliseconds rpcTimeout_{5000};
  std::mutex fdMu_;  // orders Interrupt against the socket being released
};

// "Exception (320) Reason: \"CONNECTION_FORCED - closed by an operator\"": the
// text of a close the broker sent, as operators know it from other clients.
std::string BrokerCloseText(uint16_t code, std::string_view text);

// What a basic.publish adds to its exchange name and body on the wire, at
// most: method, header and body frame headers, properties, TLS records.
inline constexpr size_t kPublishOverhead = 512;

}  // namespace corvane::amqp
