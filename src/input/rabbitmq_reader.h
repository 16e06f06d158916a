// The message-queue packet source: consumes the JSON envelopes a relay put on
// an AMQP broker ({"remote": ..., "version": ..., "data": base64}), one packet
// each, and hands them to the packet loop. Acknowledgements are batched (every
// 100 handed-over messages, or within a second of the last), what cannot be
// decoded is rejected without requeue (the broker drops or dead-letters it),
// and the reader reconnects after any failure for as long as it runs. With
// failover URLs (more nodes of a cluster) each new connection goes to the
// next node in turn, so a node that died or lost the consumer is left.
//
// One task owns the connection and makes every call on it, closing included:
// Stop only signals that task, since rabbitmq-c is not thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "amqp/amqp_connection.h"
#include "common/error.h"
#include "common/url.h"
#include "input/json_line.h"
#include "input/packet_source.h"

namespace corvane::input {

// A body larger than this is no envelope of one packet; it is rejected
// without being held in memory.
inline constexpr uint64_t kMaxEnvelopeBody = 256 * 1024;

// The URL, or an error that never shows any part of it.
Result<common::Url> parseBrokerURL(const std::string& text);

class RabbitMQReader final : public input::PacketSource {
 public:
  // `failoverURLs`: the other nodes, tried after `brokerURL` in this order;
  // brokerURL's credentials (or the token file's) apply to each.
  RabbitMQReader(std::string brokerURL, std::string queueName, std::string tokenPath,
                 std::vector<std::string> failoverURLs = {});
  ~RabbitMQReader() override;
  RabbitMQReader(const RabbitMQReader&) = delete;
  RabbitMQReader& operator=(const RabbitMQReader&) = delete;

  input::PacketQueue& PacketsWithAddr() override { return *packetsWithAddr_; }
  Status Start() override;
  Status Stop() override;

  // For tests: the base delay between connection attempts (5 s).
  void SetReconnectDelay(std::chrono::milliseconds d) { reconnectDelay_ = d; }

 private:
  // Stopped and Lost leave the message in hand unacknowledged: the broker
  // delivers it again.
  enum class Outcome { HandedOver, Undecodable, Stopped, Lost };

  void connectionLoop(std::stop_token stop);
  Status connect(const std::string& urlText);
  Result<common::Url> nodeURL(const std::string& urlText) const;
  Status consume(std::stop_token stop);
  Outcome processMessage(std::string_view body, std::stop_token stop, std::string& why);
  void sleepFor(std::chrono::milliseconds d, std::stop_token stop);
  void closeSession();
  void periodicAck();

  std::string brokerURL_;
  std::vector<std::string> nodes_;  // brokerURL_, then the failover URLs
  std::string queueName_;
  std::string routingKey_ = "#";
  std::string tokenPath_;
  std::unique_ptr<input::PacketQueue> packetsWithAddr_;
  std::chrono::milliseconds reconnectDelay_{5000};

  std::unique_ptr<amqp::AmqpConnection> conn_;  // the connection task's alone
  bool channelOpen_ = false;
  input::JsonLineDecoder decoder_;
  uint64_t unackedCount_ = 0;
  std::chrono::steady_clock::time_point lastAckTime_;
  uint64_t lastAckDeliveryTag_ = 0;
  std::chrono::steady_clock::time_point nextTick_;

  int wakeFd_ = -1;  // readable once Stop has been called
  std::stop_source stopSource_;
  std::jthread task_;
  bool started_ = false;
  std::mutex stopMu_;
  bool stopped_ = false;
};

std::unique_ptr<RabbitMQReader> NewRabbitMQReader(std::string brokerURL, std::string queueName,
                                                  std::string tokenPath,
                                                  std::vector<std::string> failoverURLs = {});

}  // namespace corvane::input
