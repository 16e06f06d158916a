#include "input/rabbitmq_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "amqp/connection_settings.h"
#include "config/token_file.h"
#include "common/base64.h"
#include "common/duration.h"
#include "ops/log.h"

#include <cstring>

namespace corvane::input {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kChannel = 1;
constexpr uint16_t kPrefetch = 1000;
constexpr uint64_t kAckBatch = 100;
constexpr milliseconds kAckPeriod{1000};
// While the packet loop keeps a message waiting, heartbeats go out this
// often; the broker gives up after a few silent intervals of 10 s.
constexpr milliseconds kHeartbeatEvery{2000};
// The most frames one turn of the consuming loop reads before it looks at
// the clock and the stop again: three frames a message, for a prefetch.
constexpr int kFramesPerTurn = 3 * kPrefetch;

}  // namespace

Result<common::Url> parseBrokerURL(const std::string& text) {
  auto u = common::ParseUrl(text);
  if (!u) return Error::Wrap("invalid broker URL (not shown, it may contain credentials): %w", u.error());
  return u;
}

RabbitMQReader::RabbitMQReader(std::string brokerURL, std::string queueName, std::string tokenPath,
                               std::vector<std::string> failoverURLs)
    : brokerURL_(std::move(brokerURL)),
      queueName_(std::move(queueName)),
      tokenPath_(std::move(tokenPath)),
      packetsWithAddr_(std::make_unique<input::PacketQueue>(input::kPacketQueueCapacity)) {
  nodes_.push_back(brokerURL_);
  for (std::string& u : failoverURLs) nodes_.push_back(std::move(u));
}

RabbitMQReader::~RabbitMQReader() {
  IgnoreFailure(Stop(), "a destructor has nobody to tell");
}

std::unique_ptr<RabbitMQReader> NewRabbitMQReader(std::string brokerURL, std::string queueName,
                                                  std::string tokenPath, std::vector<std::string> failoverURLs) {
  return std::make_unique<RabbitMQReader>(std::move(brokerURL), std::move(queueName), std::move(tokenPath),
                                          std::move(failoverURLs));
}

Status RabbitMQReader::Start() {
  for (const std::string& node : nodes_) {
    if (auto u = parseBrokerURL(node); !u) return u.error();
  }
  auto url = parseBrokerURL(brokerURL_);
  if (!url) return url.error();
  // A token file that cannot be read is a configuration fault, told at once;
  // it is read again at every connect, so a rotated token is picked up.
  if (!url->HasUserInfo() && !tokenPath_.empty()) {
    auto token = config::readToken(tokenPath_);
    if (!token) return Error::Wrap("failed to read token: %w", token.error());
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return Error::Format("cannot create an eventfd: {}", std::strerror(errno));
  started_ = true;
  task_ = std::jthread([this](std::stop_token) { connectionLoop(stopSource_.get_token()); });
  return Ok();
}

Status RabbitMQReader::Stop() {
  // Called by the signal watcher and by the run mode; the second waits for
  // the first to finish.
  std::lock_guard lock(stopMu_);
  if (stopped_) return Ok();
  stopped_ = true;
  stopSource_.request_stop();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    // A full counter already wakes the task.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  // The connection task acknowledges what it handed over and closes its own
  // channel and connection; only then is the queue closed, as nothing else
  // writes to it.
  if (task_.joinable()) task_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  packetsWithAddr_->Close();
  return Ok();
}

void RabbitMQReader::sleepFor(milliseconds d, std::stop_token stop) {
  pollfd p{wakeFd_, POLLIN, 0};
  const auto until = Clock::now() + d;
  while (!stop.stop_requested()) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void RabbitMQReader::connectionLoop(std::stop_token stop) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> jitter(0, 999);
  size_t node = 0;
  while (!stop.stop_requested()) {
    const std::string& url = nodes_[node];
    // Whatever ends this cycle, the next one tries the next node.
    node = (node + 1) % nodes_.size();
    if (auto s = connect(url); !s) {
      ops::Log().Error("Connection failed: {}", s.error());
      ops::Log().Info("Retrying in {}...", common::FormatDuration(reconnectDelay_));
      sleepFor(reconnectDelay_, stop);
      continue;
    }
    if (auto s = consume(stop); !s) ops::Log().Error("Consume error: {}", s.error());
    closeSession();
    if (stop.stop_requested()) break;
    milliseconds delay = reconnectDelay_ + milliseconds(jitter(rng));
    ops::Log().Info("Reconnecting in {}...", common::FormatDuration(delay));
    sleepFor(delay, stop);
  }
  closeSession();
}

void RabbitMQReader::closeSession() {
  if (!conn_) return;
  if (channelOpen_ && !conn_->IsClosed()) {
    // The channel ends with the connection's closing handshake below.
    channelOpen_ = false;
  }
  if (!conn_->IsClosed()) {
    if (auto s = conn_->Close(); !s) ops::Log().Debug("Error closing connection during cleanup: {}", s.error());
  }
  conn_.reset();
  channelOpen_ = false;
}

// The URL of one node with the login that applies to all of them: the
// broker URL's own, else the token file's.
Result<common::Url> RabbitMQReader::nodeURL(const std::string& urlText) const {
  auto url = parseBrokerURL(urlText);
  if (!url) return url.error();
  auto main = parseBrokerURL(brokerURL_);
  if (!main) return main.error();
  if (main->HasUserInfo()) {
    url->has_user = true;
    url->user = main->user;
    url->password = main->password;
    url->password_set = main->password_set;
  }
  return url;
}

Status RabbitMQReader::connect(const std::string& urlText) {
  auto url = nodeURL(urlText);
  if (!url) return url.error();
  if (!url->HasUserInfo() && !tokenPath_.empty()) {
    auto token = config::readToken(tokenPath_);
    if (!token) return Error::Wrap("failed to read token: %w", token.error());
    if (!token->empty()) {
      url->has_user = true;
      url->user = "corvane";
      url->password = *token;
      url->password_set = true;
    }
  }
  ops::Log().Info("Connecting to RabbitMQ: {}", url->Redacted());
  auto settings = amqp::ParseConnectionSettings(*url);
  if (!settings) return Error::Wrap("failed to connect to RabbitMQ: %w", settings.error());
  amqp::DialOptions options;
  options.connectionName = "corvane packet reader";
  options.heartbeat = std::chrono::seconds(10);
  auto conn = amqp::NewAmqpConnection(*settings, options);
  if (!conn) return Error::Wrap("failed to connect to RabbitMQ: %w", conn.error());
  conn_ = std::move(*conn);
  if (auto s = conn_->OpenChannel(kChannel); !s) {
    closeSession();
    return Error::Wrap("failed to open channel: %w", s.error());
  }
  channelOpen_ = true;
  if (auto s = conn_->Qos(kChannel, kPrefetch); !s) {
    closeSession();
    return Error::Wrap("failed to set QoS: %w", s.error());
  }
  if (!queueName_.empty()) {
    if (auto s = conn_->DeclareQueuePassive(kChannel, queueName_); !s) {
      ops::Log().Warning("Queue {} does not exist or is not accessible: {}", queueName_, s.error());
      ops::Log().Warning("Attempting to consume anyway - queue may be auto-created by binding");
      // The broker closed the channel when it refused the declaration.
      channelOpen_ = false;
      if (conn_->IsClosed()) {
        closeSession();
        return Error("failed to declare the queue: the connection was closed");
      }
    }
  }
  ops::Log().Info("Successfully connected to RabbitMQ");
  return Ok();
}

Status RabbitMQReader::consume(std::stop_token stop) {
  if (!channelOpen_) {
    // Consuming on the channel the broker closed would only provoke a
    // connection error; this is the same failure, said plainly.
    return Error::Format("failed to register consumer: queue {} was refused on this channel", queueName_);
  }
  if (auto s = conn_->Consume(kChannel, queueName_); !s) {
    channelOpen_ = false;
    return Error::Wrap("failed to register consumer: %w", s.error());
  }
  ops::Log().Info("Started consuming messages from queue: {}", queueName_);
  unackedCount_ = 0;
  lastAckTime_ = Clock::now();
  lastAckDeliveryTag_ = 0;
  nextTick_ = lastAckTime_ + kAckPeriod;

  uint64_t tag = 0;
  uint64_t bodySize = 0;
  uint64_t received = 0;
  bool inContent = false;
  bool oversize = false;
  std::string body;

  auto finalAck = [&] {
    if (unackedCount_ > 0 && lastAckDeliveryTag_ != 0) {
      ops::Log().Debug("Acknowledging final {} messages before stopping", unackedCount_);
      if (auto s = conn_->Ack(kChannel, lastAckDeliveryTag_, true); !s) {
        ops::Log().Debug("Failed to ack final messages: {}", s.error());
      }
      unackedCount_ = 0;
    }
  };

  // One whole message: hand it over, or reject it; false when it is left in
  // hand, once stopped or once the connection went while the hand-over
  // waited (`why` says how).
  std::string why;
  auto complete = [&]() -> bool {
    why.clear();
    Outcome outcome;
    if (oversize) {
      outcome = Outcome::Undecodable;
      why = fmt::format("message body of {} bytes is larger than the {} bytes of any envelope", bodySize,
                        kMaxEnvelopeBody);
    } else {
      outcome = processMessage(body, stop, why);
    }
    inContent = false;
    body.clear();
    if (outcome == Outcome::Stopped || outcome == Outcome::Lost) return false;
    if (outcome == Outcome::HandedOver) {
      ++unackedCount_;
      lastAckDeliveryTag_ = tag;
      if (unackedCount_ >= kAckBatch) {
        ops::Log().Debug("Batch ack: acknowledging {} messages", unackedCount_);
        if (auto s = conn_->Ack(kChannel, lastAckDeliveryTag_, true); s) {
          unackedCount_ = 0;
          lastAckTime_ = Clock::now();
        } else {
          ops::Log().Debug("Failed to ack messages: {}", s.error());
        }
      }
      return true;
    }
    ops::Log().Debug("Failed to process message: {}", why);
    if (unackedCount_ > 0 && lastAckDeliveryTag_ != 0) {
      ops::Log().Debug("Acknowledging {} previous messages before nack", unackedCount_);
      if (auto s = conn_->Ack(kChannel, lastAckDeliveryTag_, true); !s) {
        ops::Log().Debug("Failed to ack messages before nack: {}", s.error());
      }
      unackedCount_ = 0;
    }
    if (auto s = conn_->Reject(kChannel, tag); !s) ops::Log().Debug("Failed to Nack message: {}", s.error());
    lastAckDeliveryTag_ = tag;
    return true;
  };

  // A message left in hand ends the session: at a stop after the final
  // acknowledgement; with a lost connection at once, since what is not
  // acknowledged is delivered again.
  auto leave = [&]() -> Status {
    if (!why.empty()) return Error::Format("message channel closed: {}", why);
    finalAck();
    return Ok();
  };

  for (;;) {
    if (stop.stop_requested()) {
      finalAck();
      return Ok();
    }
    if (!conn_->Buffered()) {
      auto left = std::chrono::duration_cast<milliseconds>(nextTick_ - Clock::now());
      conn_->WaitReadable(wakeFd_, std::max(left, milliseconds(0)));
    }
    periodicAck();
    if (stop.stop_requested()) continue;
    // What has arrived, then back to waiting, but no more than a turn's
    // worth: the periodic acknowledgement and the stop must get their turn
    // however fast the broker sends.
    for (int frames = 0; frames < kFramesPerTurn; ++frames) {
      auto ev = conn_->Next(milliseconds(0));
      if (!ev) return Error::Wrap("message channel closed: %w", ev.error());
      using Kind = amqp::FrameEvent::Kind;
      if (ev->kind == Kind::None) break;
      switch (ev->kind) {
        case Kind::Deliver:
          tag = ev->deliveryTag;
          inContent = true;
          bodySize = 0;
          received = 0;
          oversize = false;
          body.clear();
          break;
        case Kind::ContentHeader:
          if (!inContent) break;
          bodySize = ev->bodySize;
          oversize = bodySize > kMaxEnvelopeBody;
          if (!oversize) body.reserve(bodySize);
          if (bodySize == 0 && !complete()) return leave();
          break;
        case Kind::ContentBody:
          if (!inContent) break;
          received += ev->text.size();
          if (!oversize) body += ev->text;
          if (received >= bodySize && !complete()) return leave();
          break;
        case Kind::ChannelClose:
          IgnoreFailure(conn_->SendChannelCloseOk(kChannel), "the channel is closed either way, and the broker's reason is the error");
          channelOpen_ = false;
          return Error::Format("message channel closed: {}", amqp::BrokerCloseText(ev->replyCode, ev->text));
        case Kind::ConnectionClose:
          IgnoreFailure(conn_->SendConnectionCloseOk(), "the connection is closed either way, and the broker's reason is the error");
          return Error::Format("message channel closed: {}", amqp::BrokerCloseText(ev->replyCode, ev->text));
        case Kind::Cancel:
          return Error::Format("message channel closed: the broker cancelled the consumer of queue {} (was it deleted?)",
                               queueName_);
        default:
          break;
      }
      if (stop.stop_requested()) break;
    }
  }
}

void RabbitMQReader::periodicAck() {
  if (Clock::now() < nextTick_) return;
  nextTick_ = Clock::now() + kAckPeriod;
  if (unackedCount_ > 0 && lastAckDeliveryTag_ != 0) {
    ops::Log().Debug("Periodic ack: acknowledging {} messages", unackedCount_);
    if (auto s = conn_->Ack(kChannel, lastAckDeliveryTag_, true); s) {
      unackedCount_ = 0;
      lastAckTime_ = Clock::now();
    } else {
      ops::Log().Debug("Failed to ack messages: {}", s.error());
    }
  }
}

RabbitMQReader::Outcome RabbitMQReader::processMessage(std::string_view body, std::stop_token stop,
                                                       std::string& why) {
  auto env = decoder_.Decode(body);
  if (!env) {
    why = Error::Wrap("failed to unmarshal JSON: %w", env.error()).Text();
    return Outcome::Undecodable;
  }
  input::PacketWithAddr p;
  if (auto s = common::Base64DecodeInto(env->Data, p.Data); !s) {
    why = Error::Wrap("failed to decode base64 data: %w", s.error()).Text();
    return Outcome::Undecodable;
  }
  p.RemoteAddr = std::string(env->Remote);
  if (packetsWithAddr_->TrySendKeep(p)) return Outcome::HandedOver;
  // The packet loop is behind. Wait for room, and meanwhile keep the
  // connection alive and acknowledge what was handed over before.
  auto nextBeat = Clock::now() + kHeartbeatEvery;
  auto pause = std::chrono::microseconds(50);
  pollfd wake{wakeFd_, POLLIN, 0};
  while (!packetsWithAddr_->TrySendKeep(p)) {
    if (stop.stop_requested()) return Outcome::Stopped;
    const auto now = Clock::now();
    if (now >= nextBeat) {
      nextBeat = now + kHeartbeatEvery;
      if (auto s = conn_->SendHeartbeat(); !s) ops::Log().Debug("Failed to send a heartbeat: {}", s.error());
    }
    periodicAck();
    if (conn_->IsClosed()) {
      // The session is gone, and the broker delivers this message and every
      // unacknowledged one again: handing them over now would only make
      // each record twice.
      why = "the connection was lost while the packet loop was behind";
      return Outcome::Lost;
    }
    if (pause < std::chrono::microseconds(1000)) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    } else {
      ::poll(&wake, 1, 2);
    }
  }
  return Outcome::HandedOver;
}

}  // namespace corvane::input
