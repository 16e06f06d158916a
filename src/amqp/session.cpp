#include "amqp/session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "amqp/amqp_connection.h"
#include "amqp/confirm_tracker.h"
#include "amqp/connection_settings.h"
#include "common/context.h"
#include "ops/health.h"
#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::amqp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kHeartbeat = seconds(10);
constexpr auto kDialRetry = seconds(5);
constexpr auto kInitRetry = seconds(2);
// Even where a lost connection is dialled again at once, dials to one node
// are this far apart, so a broker that accepts and then drops us is not
// hammered.
constexpr auto kMinDialGap = seconds(1);
// How long the broker may take to answer our channel.close before the
// connection is given up as unusable.
constexpr auto kChannelCloseWait = seconds(2);
// The longest the I/O task sleeps between looks at its connection; it must
// wake well within the heartbeat to send its own.
constexpr auto kIdleWait = milliseconds(1000);
// Close waits this long for the task's own closing handshake before it cuts
// the socket, and this much more for the task to notice.
constexpr auto kCloseHandshakeLimit = seconds(3);
constexpr auto kCloseCutLimit = seconds(2);
// How often a session whose socket is full looks again for room.
constexpr auto kFullWait = std::chrono::milliseconds(10);
// The most frames one turn of the ready state reads before it writes again.
constexpr int kFramesPerTurn = 256;

// Wakes the session's task from its wait on the socket. Publishes arrive
// many thousands a second, so the eventfd is written only when the task has
// said it is about to sleep.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int Fd() const { return fd_; }
  // From any task, after making new work visible.
  void Wake() {
    if (sleeping_.exchange(false)) ring();
  }
  void WakeAlways() {
    sleeping_.store(false);
    ring();
  }
  // From the session's task: announce the sleep, then look for work once
  // more before sleeping, so a Wake in between is not missed.
  void WillSleep() { sleeping_.store(true); }
  void Awake() {
    sleeping_.store(false);
    uint64_t v;
    while (::read(fd_, &v, sizeof v) > 0) {
    }
  }

 private:
  void ring() {
    uint64_t one = 1;
    ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;  // a full counter already wakes the reader
  }

  int fd_;
  std::atomic<bool> sleeping_{false};
};

struct Outgoing {
  std::string exchange;
  std::string body;
};

}  // namespace

// The publisher of one channel: what the worker holds. Its queue of
// messages to write and its tag counter are shared with the session's task
// under the publisher's own lock.
class publisher final : public confirmChannel {
 public:
  publisher(std::shared_ptr<Waker> waker, size_t confirmBuffer)
      : confirmsChan_(confirmBuffer), waker_(std::move(waker)) {}

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (!open_) return;
      closeRequested_ = true;
    }
    waker_->WakeAlways();
  }

  common::Channel<Confirmation>& confirms() override { return confirmsChan_; }

  Result<uint64_t> publish(std::string_view exchange, std::string_view body) override {
    // The protocol carries an exchange name in at most 255 bytes; one that
    // does not fit could not be written and must not cost the connection.
    if (exchange.size() > 255) return Error("exchange name longer than 255 bytes");
    uint64_t tag;
    {
      std::lock_guard lock(mu_);
      if (!open_ || closeRequested_) return Error("channel closed");
      tag = ++lastTag_;
      pending_.push_back(Outgoing{std::string(exchange), std::string(body)});
    }
    waker_->Wake();
    return tag;
  }

  // The session's task takes everything waiting to be written.
  void takePending(std::deque<Outgoing>& out) {
    std::lock_guard lock(mu_);
    out.swap(pending_);
  }
  bool hasPending() {
    std::lock_guard lock(mu_);
    return !pending_.empty();
  }
  bool closeRequested() {
    std::lock_guard lock(mu_);
    return closeRequested_;
  }
  // The channel is gone: no more publishes, and the worker sees the
  // confirmation queue close once it has read what is in it.
  void markGone() {
    {
      std::lock_guard lock(mu_);
      if (!open_) return;
      open_ = false;
      pending_.clear();
    }
    confirmsChan_.Close();
  }

 private:
  std::mutex mu_;
  bool open_ = true;
  bool closeRequested_ = false;
  uint64_t lastTag_ = 0;
  std::deque<Outgoing> pending_;
  common::Channel<Confirmation> confirmsChan_;
  std::shared_ptr<Waker> waker_;
};

namespace {

class Session final : public channelSource {
 public:
  Session(const common::Url& url, int64_t window, SessionSettings settings)
      : settings_(std::move(settings)),
        confirmBuffer_(std::max<int64_t>(2 * std::max<int64_t>(window, 0), 1024)),
        waker_(std::make_shared<Waker>()) {
    nodes_.push_back(url);
    nodes_.insert(nodes_.end(), settings_.failover.begin(), settings_.failover.end());
    task_ = std::jthread([this] { handleReconnect(); });
  }

  ~Session() override {
    done_.Fire();
    waker_->WakeAlways();
    interruptAfter(kCloseHandshakeLimit + kCloseCutLimit);
    task_.join();
  }

  Status Close() override {
    bool wasReady;
    {
      std::lock_guard lock(mu_);
      closing_ = true;  // the task never turns ready after this
      wasReady = isReady_;
      isReady_ = false;
    }
    done_.Fire();
    waker_->WakeAlways();
    if (!wasReady) return Error("already closed: not connected to the server");
    // The task closes the channel and then the connection, as it owns them.
    // A broker that no longer reads (a memory alarm blocks the connection)
    // would keep it waiting: after a while the socket is cut under it.
    interruptAfter(kCloseHandshakeLimit);
    stopped_.WaitFor(kCloseCutLimit);
    std::lock_guard lock(mu_);
    return closeResult_;
  }

  std::shared_ptr<confirmChannel> current() override {
    std::lock_guard lock(mu_);
    if (isReady_ && pub_) return pub_;
    return nullptr;
  }

 private:
  enum class Next { Reinit, Reconnect, Stop };
  struct Outcome {
    Next next;
    std::optional<std::string> why;  // the error that ended the channel or connection, if any

    // As the log lines say it: "<nil>" where nothing went wrong.
    std::string Why() const { return why.value_or("<nil>"); }
  };

  void interruptAfter(std::chrono::nanoseconds limit) {
    if (stopped_.WaitFor(limit)) return;
    std::shared_ptr<AmqpConnection> c;
    {
      std::lock_guard lock(mu_);
      c = connection_;
    }
    if (c) c->Interrupt();
  }

  void setReady(bool v) {
    std::lock_guard lock(mu_);
    isReady_ = v && !closing_;
  }

  // Waits `d` unless Close comes first; true when the whole time passed.
  bool pause(std::chrono::nanoseconds d) { return !done_.WaitFor(d); }

  void handleReconnect() {
    std::vector<std::optional<Clock::time_point>> lastDial(nodes_.size());
    size_t node = 0;
    for (;;) {
      setReady(false);
      if (done_.Fired()) break;
      if (lastDial[node]) {
        auto gap = *lastDial[node] + kMinDialGap - Clock::now();
        if (gap > Clock::duration::zero() && !pause(gap)) break;
      }
      ops::Log().Debug("Attempting to connect");
      lastDial[node] = Clock::now();
      auto conn = connect(nodes_[node]);
      ops::M().rabbitmq_reconnects.Inc();
      if (!conn) {
        ops::Log().Warning("Failed to connect. Retrying: {}", conn.error().Text());
        node = (node + 1) % nodes_.size();
        if (!pause(kDialRetry)) break;
        continue;
      }
      bool stop = handleReInit(**conn);
      if (stop) {
        closeConnection(**conn);
        break;
      }
      dropConnection();
      // Back to the first node, unless that is the one just lost: a node
      // that died is left at once, and one that came back gets its
      // sessions again as their connections end.
      node = node == 0 ? 1 % nodes_.size() : 0;
    }
    setReady(false);
    stopped_.Fire();
  }

  Result<std::shared_ptr<AmqpConnection>> connect(const common::Url& url) {
    auto settings = ParseConnectionSettings(url);
    if (!settings) return settings.error();
    ops::Log().Debug("Connecting to URL: {}", settings->redacted);
    DialOptions opts;
    opts.connectionName = settings_.connectionName;
    opts.heartbeat = kHeartbeat;
    auto c = NewAmqpConnection(*settings, opts);
    if (!c) return c.error();
    std::shared_ptr<AmqpConnection> conn = std::move(*c);
    changeConnection(conn);
    ops::Log().Debug("Connected!");
    ops::NoteBrokerReached();
    return conn;
  }

  void changeConnection(std::shared_ptr<AmqpConnection> c) {
    std::lock_guard lock(mu_);
    connection_ = std::move(c);
    blocked_ = false;
  }

  void dropConnection() {
    std::shared_ptr<AmqpConnection> old;
    {
      std::lock_guard lock(mu_);
      old.swap(connection_);
      pub_.reset();
    }
  }

  // The end of the task with a connection in hand: close the channel (when
  // there is one), then the connection, and keep the outcome for Close.
  void closeConnection(AmqpConnection& c) {
    Status result;
    std::shared_ptr<publisher> p;
    {
      std::lock_guard lock(mu_);
      p = pub_;
    }
    if (blocked_) {
      // The broker reads nothing from a blocked connection, so a closing
      // handshake would only run into its time-out.
      result = Error("the broker blocks the connection: closed without the closing handshake");
    } else {
      if (p && channelOpen_ && !c.IsClosed()) result = closeChannel(c, *p);
      Status connResult = c.IsClosed() ? Status(Error("the connection is already closed")) : c.Close();
      if (result) result = connResult;
    }
    if (p) p->markGone();
    {
      std::lock_guard lock(mu_);
      closeResult_ = result;
    }
    dropConnection();
  }

  // Sends channel.close and waits a little for its answer; confirmations
  // that arrive meanwhile still reach the publisher.
  Status closeChannel(AmqpConnection& c, publisher& p) {
    if (Status s = c.SendChannelClose(channel_); !s) return s;
    auto deadline = Clock::now() + kChannelCloseWait;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      auto ev = c.Next(std::max(left, milliseconds(1)));
      if (!ev) return ev.error();
      if (ev->channel != channel_) continue;
      switch (ev->kind) {
        case FrameEvent::Kind::ChannelCloseOk:
          channelOpen_ = false;
          return Ok();
        case FrameEvent::Kind::ChannelClose:
          channelOpen_ = false;
          IgnoreFailure(c.SendChannelCloseOk(channel_), "the broker's close is the error to report");
          return Error(BrokerCloseText(ev->replyCode, ev->text));
        case FrameEvent::Kind::Ack:
        case FrameEvent::Kind::Nack:
          // Closing anyway: a lying confirmation only leaves its messages
          // unconfirmed, for the worker to hand back.
          (void)confirm(p, *ev);
          break;
        default:
          break;
      }
    }
    return Error("the broker did not answer the channel's close");
  }

  bool handleReInit(AmqpConnection& c) {
    for (;;) {
      setReady(false);
      if (c.IsClosed()) {
        ops::Log().Warning("Connection closed. Reconnecting...");
        return false;
      }
      if (Status s = init(c); !s) {
        ops::Log().Warning("Failed to initialize channel. Retrying... {}", s.error().Text());
        Outcome o = idle(c, kInitRetry);
        if (o.next == Next::Stop) return true;
        if (o.next == Next::Reconnect) {
          ops::Log().Warning("Connection closed. Reconnecting... {}", o.Why());
          return false;
        }
        continue;
      }
      std::shared_ptr<publisher> p;
      {
        std::lock_guard lock(mu_);
        p = pub_;
      }
      Outcome o = serve(c, *p);
      if (o.next == Next::Stop) return true;
      p->markGone();
      if (o.next == Next::Reconnect) {
        ops::Log().Warning("Connection closed. Reconnecting... {}", o.Why());
        return false;
      }
      ops::Log().Warning("Channel closed. Re-running init... {}", o.Why());
    }
  }

  Status init(AmqpConnection& c) {
    // A fresh channel number each time, so nothing still in flight for an
    // old channel can be taken for the new one's.
    uint16_t ch = static_cast<uint16_t>(channel_ % 2047 + 1);
    if (Status s = c.OpenChannel(ch); !s) return s;
    channel_ = ch;
    channelOpen_ = true;
    if (Status s = c.ConfirmSelect(ch); !s) {
      channelOpen_ = false;
      return s;
    }
    changeChannel();
    setReady(true);
    ops::Log().Debug("Setup!");
    return Ok();
  }

  void changeChannel() {
    auto p = std::make_shared<publisher>(waker_, static_cast<size_t>(confirmBuffer_));
    tracker_ = ConfirmTracker();
    overflow_.clear();
    std::lock_guard lock(mu_);
    pub_ = std::move(p);
  }

  // Keeps the connection serviced (heartbeats, closes) without a channel,
  // for `d` or until the connection is lost or Close is called.
  Outcome idle(AmqpConnection& c, std::chrono::nanoseconds d) {
    auto deadline = Clock::now() + d;
    while (!done_.Fired()) {
      auto now = Clock::now();
      if (now >= deadline) return {Next::Reinit, std::nullopt};
      auto wait = std::min<Clock::duration>(deadline - now, kIdleWait);
      auto ev = c.Next(std::chrono::duration_cast<milliseconds>(wait) + milliseconds(1));
      if (!ev) return {Next::Reconnect, ev.error().Text()};
      if (ev->kind == FrameEvent::Kind::ConnectionClose) {
        IgnoreFailure(c.SendConnectionCloseOk(), "the connection is given up either way, for the broker's reason");
        return {Next::Reconnect, BrokerCloseText(ev->replyCode, ev->text)};
      }
      if (ev->kind == FrameEvent::Kind::Blocked || ev->kind == FrameEvent::Kind::Unblocked) noteFlow(*ev);
    }
    return {Next::Stop, std::nullopt};
  }

  // The ready state: write what the worker publishes, hand confirmations to
  // it, and watch for the channel or the connection to end.
  Outcome serve(AmqpConnection& c, publisher& p) {
    std::deque<Outgoing> batch;
    std::optional<Clock::time_point> closeDeadline;
    for (;;) {
      if (done_.Fired()) return {Next::Stop, std::nullopt};

      if (!closeDeadline && p.closeRequested()) {
        // A blocked connection is not read by the broker, so it would never
        // see our channel.close; a new connection is the only way on.
        if (blocked_) return {Next::Reconnect, "the broker blocks the connection, so its channel cannot be closed"};
        if (Status s = c.SendChannelClose(channel_); !s) return {Next::Reconnect, s.error().Text()};
        closeDeadline = Clock::now() + kChannelCloseWait;
      }
      // Only what the socket takes now: the rest waits for the broker to
      // read, while frames, closes and the heartbeat time-out are seen.
      bool full = false;
      if (!closeDeadline && !blocked_) {
        if (batch.empty()) p.takePending(batch);
        while (!batch.empty()) {
          const Outgoing& m = batch.front();
          if (!c.HasRoomFor(m.exchange.size() + m.body.size())) {
            full = true;
            break;
          }
          if (Status s = c.Publish(channel_, m.exchange, "", m.body, props()); !s) {
            return {Next::Reconnect, s.error().Text()};
          }
          tracker_.Written();
          batch.pop_front();
        }
      }

      // What has arrived, without waiting, but no more than a turn's worth:
      // a peer that never stops sending must not keep the writes and the
      // hand-over of confirmations from their turn.
      for (int frames = 0; frames < kFramesPerTurn; ++frames) {
        auto ev = c.Next(milliseconds(0));
        if (!ev) return {Next::Reconnect, ev.error().Text()};
        if (ev->kind == FrameEvent::Kind::None) break;
        if (std::optional<Outcome> o = handle(c, p, *ev)) return *o;
      }
      flushOverflow(p);
      if (closeDeadline && Clock::now() >= *closeDeadline) {
        return {Next::Reconnect, "the broker did not answer the channel's close"};
      }

      waker_->WillSleep();
      bool work = done_.Fired() || (!closeDeadline && p.closeRequested()) ||
                  (!closeDeadline && !blocked_ && !full && p.hasPending()) || c.Buffered();
      if (!work) {
        auto wait = overflow_.empty() && !full ? kIdleWait : kFullWait;
        if (closeDeadline) wait = std::min(wait, std::chrono::duration_cast<milliseconds>(*closeDeadline - Clock::now()) + milliseconds(1));
        c.WaitReadable(waker_->Fd(), wait);
      }
      waker_->Awake();
    }
  }

  std::optional<Outcome> handle(AmqpConnection& c, publisher& p, const FrameEvent& ev) {
    using K = FrameEvent::Kind;
    switch (ev.kind) {
      case K::ConnectionClose:
        IgnoreFailure(c.SendConnectionCloseOk(), "the connection is given up either way, for the broker's reason");
        return Outcome{Next::Reconnect, BrokerCloseText(ev.replyCode, ev.text)};
      case K::Blocked:
      case K::Unblocked:
        noteFlow(ev);
        return std::nullopt;
      default:
        break;
    }
    if (ev.channel != channel_) return std::nullopt;
    switch (ev.kind) {
      case K::Ack:
      case K::Nack:
        if (!confirm(p, ev)) {
          // The old channel's own close-ok, and anything else still coming
          // on it, is told apart by its number and ignored.
          channelOpen_ = false;
          if (Status s = c.SendChannelClose(channel_); !s) return Outcome{Next::Reconnect, s.error().Text()};
          return Outcome{Next::Reinit, "the broker confirmed a delivery tag never published"};
        }
        break;
      case K::ChannelClose:
        channelOpen_ = false;
        if (Status s = c.SendChannelCloseOk(channel_); !s) return Outcome{Next::Reconnect, s.error().Text()};
        return Outcome{Next::Reinit, BrokerCloseText(ev.replyCode, ev.text)};
      case K::ChannelCloseOk:
        channelOpen_ = false;
        return Outcome{Next::Reinit, std::nullopt};
      case K::Return:
        ops::Log().Warning("The broker returned a message it could not route: {}", BrokerCloseText(ev.replyCode, ev.text));
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  // False when the broker settled tags this channel never published: then
  // nothing is settled, and the caller gives up the channel so that its
  // unconfirmed messages go again on a new one.
  bool confirm(publisher& p, const FrameEvent& ev) {
    const bool ack = ev.kind == FrameEvent::Kind::Ack;
    const bool honoured = tracker_.Settle(ev.deliveryTag, ev.multiple, [&](uint64_t tag) {
      Confirmation conf{tag, ack};
      if (!overflow_.empty() || !p.confirms().TrySend(conf)) overflow_.push_back(conf);
    });
    if (!honoured) {
      ops::Log().Error("The broker {} delivery tag {} and all before it, but this channel published only {}; "
                       "dropping the channel and publishing its unconfirmed messages again",
                       ack ? "acknowledged" : "rejected", ev.deliveryTag, tracker_.LastWritten());
    }
    return honoured;
  }

  // Confirmations wait here only if the worker lets more messages go
  // unconfirmed than its queue holds; the task must never block on it.
  void flushOverflow(publisher& p) {
    while (!overflow_.empty() && p.confirms().TrySend(overflow_.front())) overflow_.pop_front();
  }

  void noteFlow(const FrameEvent& ev) {
    if (ev.kind == FrameEvent::Kind::Blocked) {
      blocked_ = true;
      ops::Log().Warning("The broker blocked the connection: {}", ev.text);
    } else {
      blocked_ = false;
      ops::Log().Info("The broker unblocked the connection");
    }
  }

  PublishProperties props() const {
    PublishProperties p;
    p.persistent = settings_.persistent;
    return p;
  }

  const SessionSettings settings_;
  std::vector<common::Url> nodes_;  // the URL, then the failover nodes; set before the task starts
  const int64_t confirmBuffer_;
  std::shared_ptr<Waker> waker_;

  // Guarded by mu_, which is never held across network I/O.
  std::mutex mu_;
  std::shared_ptr<AmqpConnection> connection_;
  std::shared_ptr<publisher> pub_;
  bool isReady_ = false;
  bool closing_ = false;  // Close has begun
  Status closeResult_ = Error("already closed: not connected to the server");

  // The task's own.
  uint16_t channel_ = 0;
  bool channelOpen_ = false;
  bool blocked_ = false;
  ConfirmTracker tracker_;
  std::deque<Confirmation> overflow_;

  common::StopSignal done_;
  common::StopSignal stopped_;
  std::jthread task_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<channelSource> NewSession(const common::Url& url, int64_t window, SessionSettings settings) {
  return std::make_unique<Session>(url, window, std::move(settings));
}

}  // namespace corvane::amqp
