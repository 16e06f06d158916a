// Publishing a generated stream to an AMQP broker as a relay does: each
// packet's capture-file envelope, routed by its sender's address, on a
// confirm-mode channel, so that a message counts as sent only once the broker
// has confirmed it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "amqp/amqp_connection.h"
#include "amqp/confirm_tracker.h"
#include "amqp/connection_settings.h"
#include "common/error.h"

namespace corvane::tools {

struct AmqpTarget {
  amqp::ConnectionSettings broker;
  std::string passwordFile;  // when set, its content (surrounding blanks trimmed) is the password
  std::string exchange;      // with the sender's address as routing key
  std::string queue;         // instead of an exchange: straight to this queue
  bool persistent = false;   // delivery mode 2
};

// The broker settings for a URL given on the command line. Errors never
// quote the URL, which may hold a password.
Result<amqp::ConnectionSettings> ParseBroker(std::string_view url);

// Whether a broker host is on this machine (localhost, 127.0.0.0/8, ::1).
bool IsLoopbackHost(const std::string& host);

struct AmqpCounts {
  uint64_t published = 0;
  uint64_t confirmed = 0;   // acknowledged by the broker and routed to a queue
  uint64_t unroutable = 0;  // acknowledged, but no queue was bound for its routing key
  uint64_t nacked = 0;      // refused by the broker
};

class AmqpPublisher {
 public:
  // Connects and opens the confirm-mode channel. Errors name the broker by
  // its URL without the password.
  static Result<std::unique_ptr<AmqpPublisher>> Open(const AmqpTarget& target);

  // Publishes one envelope; waits while the window of unconfirmed messages
  // is full.
  Status Publish(std::string_view remote, std::string_view body);
  // Waits for the broker's answer to everything published, then closes.
  Status Finish();

  const AmqpCounts& Counts() const { return counts_; }
  const std::string& Redacted() const { return conn_->Redacted(); }

 private:
  explicit AmqpPublisher(std::unique_ptr<amqp::AmqpConnection> conn) : conn_(std::move(conn)) {}
  // Handles what the broker sent, waiting up to `wait` for the first frame.
  Status drain(std::chrono::milliseconds wait);
  // Takes in confirms until at most `most` messages are unconfirmed.
  Status waitOutstanding(uint64_t most);
  uint64_t outstanding() const { return counts_.published - settled_; }

  std::unique_ptr<amqp::AmqpConnection> conn_;
  std::string exchange_;
  std::string queue_;
  amqp::PublishProperties props_;
  amqp::ConfirmTracker tracker_;
  AmqpCounts counts_;
  uint64_t settled_ = 0;
  uint64_t acked_ = 0;
  bool blocked_ = false;
  std::chrono::steady_clock::time_point lastDrain_ = std::chrono::steady_clock::now();
};

}  // namespace corvane::tools
