#include "amqp_publisher.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>

#include "config/token_file.h"
#include "common/url.h"

namespace corvane::tools {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Kind = amqp::FrameEvent::Kind;

constexpr uint16_t kChannel = 1;
// Unconfirmed messages at most; beyond it the publisher waits. Large enough
// that the broker's coalesced acks keep the pipe full.
constexpr uint64_t kWindow = 4096;
// Arrived confirms are taken in after this many publishes, or after this
// long at a slow rate: reading is also what keeps the broker's heartbeats
// from looking missed.
constexpr uint64_t kDrainEvery = 64;
constexpr auto kDrainAfter = std::chrono::milliseconds(500);
// How long a broker that does not block us may leave everything unconfirmed.
constexpr auto kStallLimit = std::chrono::seconds(60);

}  // namespace

Result<amqp::ConnectionSettings> ParseBroker(std::string_view text) {
  auto url = common::ParseUrl(text);
  if (!url) return Error::Wrap("invalid broker URL (not shown, it may contain credentials): %w", url.error());
  auto settings = amqp::ParseConnectionSettings(*url);
  if (!settings) return Error::Wrap("invalid broker URL (not shown, it may contain credentials): %w", settings.error());
  return settings;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

Result<std::unique_ptr<AmqpPublisher>> AmqpPublisher::Open(const AmqpTarget& target) {
  amqp::ConnectionSettings settings = target.broker;
  if (!target.passwordFile.empty()) {
    // Read as the collector reads its token files: surrounding blanks go.
    auto pw = config::readToken(target.passwordFile);
    if (!pw) return Error::Wrap("cannot read the password file: %w", pw.error());
    if (pw->empty()) return Error::Format("the password file {} is empty", target.passwordFile);
    settings.password = std::move(*pw);
  }

  amqp::DialOptions dial;
  dial.connectionName = "corvane-streamgen";
  auto conn = amqp::NewAmqpConnection(settings, dial);
  if (!conn) return conn.error();
  std::unique_ptr<AmqpPublisher> p(new AmqpPublisher(std::move(*conn)));
  if (Status s = p->conn_->OpenChannel(kChannel); !s) return Error::Wrap("cannot open a channel: %w", s.error());
  if (Status s = p->conn_->ConfirmSelect(kChannel); !s) return Error::Wrap("cannot enable confirms: %w", s.error());
  p->exchange_ = target.exchange;
  p->queue_ = target.queue;
  p->props_.persistent = target.persistent;
  // An exchange without a matching binding drops a message and still
  // confirms it; mandatory makes the broker say so, so it is not counted sent.
  p->props_.mandatory = true;
  return p;
}

Status AmqpPublisher::Publish(std::string_view remote, std::string_view body) {
  if (Status s = waitOutstanding(kWindow - 1); !s) return s;
  // Straight to a queue through the default exchange, or routed by sender.
  std::string_view key = queue_.empty() ? remote : std::string_view(queue_);
  if (Status s = conn_->Publish(kChannel, exchange_, key, body, props_); !s) return s;
  tracker_.Written();
  ++counts_.published;
  if (counts_.published % kDrainEvery == 0 || Clock::now() - lastDrain_ >= kDrainAfter) return drain(milliseconds(0));
  return Ok();
}

Status AmqpPublisher::Finish() {
  if (Status s = waitOutstanding(0); !s) return s;
  return conn_->Close();
}

Status AmqpPublisher::waitOutstanding(uint64_t most) {
  auto lastProgress = Clock::now();
  while (outstanding() > most) {
    uint64_t before = settled_;
    if (Status s = drain(milliseconds(1000)); !s) return s;
    // A broker under a resource alarm confirms nothing until the alarm
    // lifts; that is worth waiting for, silence without one is not.
    if (settled_ != before || blocked_) {
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > kStallLimit) {
      return Error::Format("the broker left {} messages unconfirmed for 60 s", outstanding());
    }
  }
  return Ok();
}

Status AmqpPublisher::drain(milliseconds wait) {
  lastDrain_ = Clock::now();
  for (;;) {
    auto ev = conn_->Next(wait);
    if (!ev) return ev.error();
    wait = milliseconds(0);
    switch (ev->kind) {
      case Kind::None:
        return Ok();
      case Kind::Ack:
      case Kind::Nack: {
        const bool ack = ev->kind == Kind::Ack;
        const bool honoured = tracker_.Settle(ev->deliveryTag, ev->multiple, [&](uint64_t) {
          ++settled_;
          ++(ack ? acked_ : counts_.nacked);
        });
        if (!honoured) {
          return Error::Format("the broker confirmed delivery tag {}, but only {} were published",
                               ev->deliveryTag, tracker_.LastWritten());
        }
        break;
      }
      case Kind::Return:
        // The broker returns an unroutable message before it acks it.
        ++counts_.unroutable;
        break;
      case Kind::ChannelClose:
        conn_->SendChannelCloseOk(ev->channel).has_value();
        return Error("the broker closed the channel: " + amqp::BrokerCloseText(ev->replyCode, ev->text));
      case Kind::ConnectionClose:
        conn_->SendConnectionCloseOk().has_value();
        return Error("the broker closed the connection: " + amqp::BrokerCloseText(ev->replyCode, ev->text));
      case Kind::Blocked:
        // Said once per alarm; the broker lifts it by itself.
        if (!blocked_) std::fprintf(stderr, "corvane-streamgen: the broker blocks publishing: %s\n", ev->text.c_str());
        blocked_ = true;
        break;
      case Kind::Unblocked:
        blocked_ = false;
        break;
      default:
        break;
    }
    counts_.confirmed = acked_ >= counts_.unroutable ? acked_ - counts_.unroutable : 0;
  }
}

}  // namespace corvane::tools
