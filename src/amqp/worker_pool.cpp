#include "amqp/worker_pool.h"

#include <algorithm>
#include <utility>

#include "amqp/session.h"
#include "common/duration.h"
#include "config/defaults.h"
#include "ops/log.h"

namespace corvane::amqp {

namespace {

// How long a pool destroyed while running has for its stop.
constexpr std::chrono::seconds kDestructorStop{1};
// Confirmations are read between publishes, so that what the broker has
// leaves the queue's custody while a window fills, and the workers of a pool
// take turns at the shared queues.
constexpr size_t kSendsPerTurn = 1;

}  // namespace

std::vector<common::Url> workerNodes(const common::Url& url, const std::vector<common::Url>& failover,
                                     int64_t id) {
  std::vector<common::Url> all;
  all.push_back(url);
  for (common::Url u : failover) {
    u.has_user = url.has_user;
    u.user = url.user;
    u.password = url.password;
    u.password_set = url.password_set;
    all.push_back(std::move(u));
  }
  const size_t n = all.size();
  const size_t k = static_cast<size_t>(std::max<int64_t>(id, 0));
  const size_t first = k % n;
  std::vector<common::Url> order;
  order.push_back(all[first]);
  if (n > 1) {
    // The others in their turn after the first, rotated by the round.
    const size_t shift = (k / n) % (n - 1);
    for (size_t i = 0; i < n - 1; ++i) order.push_back(all[(first + 1 + (i + shift) % (n - 1)) % n]);
  }
  return order;
}

SourceFactory sessionFactory(const config::Config& config) {
  SessionSettings base;
  base.persistent = config.AmqpPersistent;
  std::vector<common::Url> failover = config.AmqpFailoverURLs;
  return [base, failover](const common::Url& url, int64_t window, int64_t id) -> std::shared_ptr<channelSource> {
    SessionSettings s = base;
    s.connectionName = fmt::format("corvane worker {}", id);
    std::vector<common::Url> nodes = workerNodes(url, failover, id);
    s.failover.assign(nodes.begin() + 1, nodes.end());
    return NewSession(nodes.front(), window, std::move(s));
  };
}

int64_t confirmWindow(const config::Config& config) {
  return config.AmqpConfirmWindow > 0 ? config.AmqpConfirmWindow : config::kDefaultConfirmWindow;
}

// ---------------------------------------------------------------------------
// WorkerPool

std::unique_ptr<WorkerPool> newWorkerPool(const config::Config& config,
                                          std::shared_ptr<queue::ConfirmationQueue> queue,
                                          SourceFactory newSource, std::shared_ptr<publish::Clock> clock) {
  std::unique_ptr<WorkerPool> p(new WorkerPool());
  p->config_ = config;
  p->queue_ = std::move(queue);
  if (config.AmqpURL) p->url_ = *config.AmqpURL;
  p->messagesQueue_ = std::make_shared<common::Channel<queue::MessageStruct>>(kMainQueueCapacity);
  const int64_t workers = std::max<int64_t>(config.AmqpPublishWorkers, 1);
  p->retry_ = std::make_shared<common::Channel<queue::MessageStruct>>(
      static_cast<size_t>(workers * (confirmWindow(config) + 1)));
  p->newSource_ = newSource ? std::move(newSource) : sessionFactory(config);
  p->clock_ = clock ? std::move(clock) : publish::SteadyClock();
  p->feeder_ = std::make_unique<publish::Feeder>(p->queue_, p->messagesQueue_, p->clock_);
  return p;
}

std::unique_ptr<publish::Publisher> NewAmqpPublisher(const config::Config& config,
                                                     std::shared_ptr<queue::ConfirmationQueue> queue,
                                                     SourceFactory newSource, std::shared_ptr<publish::Clock> clock) {
  return newWorkerPool(config, std::move(queue), std::move(newSource), std::move(clock));
}

WorkerPool::~WorkerPool() {
  bool running;
  {
    std::lock_guard lock(lifeMu_);
    running = started_;
  }
  if (running && !ctx_.Done()) saveAndStop(kDestructorStop);
  ctx_.Cancel();
  // The watcher first: it is the one that restarts workers.
  if (creds_) creds_->JoinWatcher();
  if (feederTask_.joinable()) feederTask_.join();
  {
    std::lock_guard lock(mu_);
    stopWorkers();
    workers_.clear();
  }
  // closer_ joins the last closes as it goes.
}

Status WorkerPool::loadCredentials() {
  auto c = publish::Credentials::ForUrl(url_, config_.AmqpToken);
  if (!c) return c.error();
  creds_ = std::move(*c);
  return Ok();
}

int64_t WorkerPool::workerCount() const {
  if (config_.ModeKind() == config::RunMode::Corvane) return 1;
  return std::max<int64_t>(config_.AmqpPublishWorkers, 1);
}

Status WorkerPool::Start() {
  std::lock_guard life(lifeMu_);
  if (ctx_.Done() || started_) return Ok();
  if (!creds_) {
    if (Status s = loadCredentials(); !s) return s;
  }
  started_ = true;
  if (config_.ModeKind() == config::RunMode::Corvane) {
    ops::Log().Info("Starting AMQP worker pool with 1 worker (corvane mode - message ordering required)");
  } else {
    ops::Log().Info("Starting AMQP worker pool with {} workers", workerCount());
  }
  {
    std::lock_guard lock(mu_);
    startWorkers();
  }
  {
    std::lock_guard lock(idleMu_);
    feeding_ = true;
  }
  feederTask_ = std::jthread([this] { feedMessages(); });
  creds_->Watch(clock_, [this] { Restart(); });
  return Ok();
}

void WorkerPool::Stop(std::chrono::steady_clock::time_point deadline) {
  saveAndStop(std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                 std::chrono::nanoseconds::zero()));
}

void WorkerPool::startWorkers() {
  workersCtx_ = ctx_.Child();
  workers_.clear();
  const int64_t n = workerCount();
  const common::Url url = creds_->Apply(url_);
  for (int64_t i = 0; i < n; ++i) {
    PublishWorker::Deps d;
    d.id = i;
    d.config = &config_;
    d.amqpURL = url;
    d.window = confirmWindow(config_);
    d.messagesQueue = messagesQueue_;
    d.retry = retry_;
    d.requeue = [q = queue_](queue::MessageStruct m) {
      std::vector<queue::MessageStruct> one;
      one.push_back(std::move(m));
      q->SaveInFlight(std::move(one));
    };
    d.delivered = publish::ConfirmIn(queue_);
    d.newSource = newSource_;
    d.ctx = workersCtx_;
    d.clock = clock_;
    d.closer = &closer_;
    d.ended = [this] { workerEnded(); };
    {
      std::lock_guard lock(idleMu_);
      ++liveWorkers_;
    }
    workers_.push_back(std::make_unique<PublishWorker>(std::move(d)));
    workers_.back()->Start();
  }
}

void WorkerPool::stopWorkers() {
  workersCtx_.Cancel();
  for (auto& w : workers_) w->Stop();
}

void WorkerPool::workerEnded() {
  {
    std::lock_guard lock(idleMu_);
    --liveWorkers_;
  }
  idleCv_.notify_all();
}

bool WorkerPool::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(idleMu_);
  return idleCv_.wait_until(lock, deadline, [&] { return liveWorkers_ == 0 && !feeding_; });
}

void WorkerPool::Restart() {
  std::lock_guard lock(mu_);
  if (ctx_.Done()) return;
  ops::Log().Info("Restarting AMQP worker pool with new credentials");
  stopWorkers();
  startWorkers();
  ops::Log().Info("AMQP worker pool restarted");
}

void WorkerPool::checkTokenOnce() {
  if (creds_ && creds_->checkTokenOnce()) Restart();
}

void WorkerPool::feedMessages() {
  feeder_->Run(ctx_.Token());
  {
    std::lock_guard lock(idleMu_);
    feeding_ = false;
  }
  idleCv_.notify_all();
}

void WorkerPool::saveAndStop(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    // Cancelled under the lifetime lock, so a Start running now either
    // finishes first or starts nothing.
    std::lock_guard life(lifeMu_);
    ctx_.Cancel();
    if (creds_) creds_->StopWatching();
  }
  queue_->Wake();

  // The workers end their loops as soon as they see the cancellation (a
  // restart under way starts only workers that end at once); what they held
  // is in the retry queue by then.
  if (!waitIdle(deadline)) {
    ops::Log().Warning("Timed out stopping the AMQP workers; saving the messages handed back so far");
  }

  std::vector<queue::MessageStruct> saved;
  while (auto m = retry_->TryReceive()) saved.push_back(std::move(*m));
  while (auto m = messagesQueue_->TryReceive()) saved.push_back(std::move(*m));
  if (auto m = feeder_->TakeHeld()) saved.push_back(std::move(*m));
  if (!saved.empty()) {
    ops::Log().Info("Saving {} unconfirmed messages to the queue", saved.size());
    queue_->SaveInFlight(std::move(saved));
  }
  // The sessions say goodbye in parallel, each within its own bound.
  closer_.WaitUntil(deadline);
}

// ---------------------------------------------------------------------------
// PublishWorker

PublishWorker::PublishWorker(Deps deps) : d_(std::move(deps)) {}

PublishWorker::~PublishWorker() {
  d_.ctx.Cancel();
  Stop();
}

void PublishWorker::Start() {
  task_ = std::jthread([this] { run(); });
}

void PublishWorker::Stop() {
  if (task_.joinable()) task_.join();
}

const std::string& PublishWorker::exchange(const queue::MessageStruct& m) const {
  return m.Exchange.empty() ? d_.config->AmqpExchange : m.Exchange;
}

void PublishWorker::run() {
  if (!d_.ctx.Done()) {
    ops::Log().Debug("Worker {}: Starting with own AMQP connection", d_.id);
    if (!session_) session_ = d_.newSource(d_.amqpURL, d_.window, d_.id);
    publish::CustodyOptions opts;
    opts.window = static_cast<size_t>(d_.window);
    opts.sendsPerTurn = kSendsPerTurn;
    publish::Custody custody(*this, *d_.clock, opts, [this] { return nextMessage(); }, d_.delivered);
    std::vector<queue::MessageStruct> left = custody.Run(d_.ctx.Token());
    wantMessages(false);
    if (ch_) ch_->confirms().Unsubscribe(waker_.get());
    handBackAll(std::move(left));
    ops::Log().Debug("Worker {}: Stopping", d_.id);
    // Closing says goodbye to the broker, which may not answer (a memory
    // alarm): the worker does not wait for it.
    d_.closer->Run([s = session_, id = d_.id] {
      if (Status st = s->Close(); !st) ops::Log().Debug("Worker {}: Error closing session: {}", id, st.error());
    });
  }
  d_.ended();
}

std::optional<queue::MessageStruct> PublishWorker::nextMessage() {
  // What a stopped or failed worker handed back goes before anything new.
  if (auto m = d_.retry->TryReceive()) return m;
  return d_.messagesQueue->TryReceive();
}

void PublishWorker::wantMessages(bool want) {
  if (want == subscribed_) return;
  subscribed_ = want;
  if (want) {
    d_.messagesQueue->Subscribe(waker_);
    d_.retry->Subscribe(waker_);
  } else {
    d_.messagesQueue->Unsubscribe(waker_.get());
    d_.retry->Unsubscribe(waker_.get());
  }
}

bool PublishWorker::Open(std::stop_token) {
  wantMessages(false);
  std::shared_ptr<confirmChannel> c = session_->current();
  // The channel that failed is never taken again, even while the session
  // still offers it.
  if (!c || c == failedCh_) return false;
  ch_ = std::move(c);
  ch_->confirms().Subscribe(waker_);
  return true;
}

Result<uint64_t> PublishWorker::Send(const queue::MessageStruct& m) {
  return ch_->publish(exchange(m), m.Message);
}

void PublishWorker::Await(publish::Settlements& s, const publish::AwaitHint& hint) {
  // Only a worker with room in its window is woken by new messages; a full
  // one waits for confirmations alone.
  wantMessages(hint.room);
  // Every confirmation already there, in one go.
  common::Channel<Confirmation>& confirms = ch_->confirms();
  const bool closed = confirms.Closed();
  bool progressed = false;
  while (ch_) {
    auto c = confirms.TryReceive();
    if (!c) break;
    progressed = true;
    if (c->ack) {
      s.Settled(c->deliveryTag);
    } else {
      s.Refused(c->deliveryTag);
    }
  }
  if (!ch_ || progressed) return;
  if (closed) {
    s.Broken("channel closed");
    return;
  }
  if (hint.more) return;
  d_.clock->WaitUntil(*waker_, d_.ctx.Token(), hint.deadline);
}

void PublishWorker::Abandon(const publish::Trouble& t, size_t unsettled) {
  using K = publish::Trouble::Kind;
  std::string reason;
  switch (t.kind) {
    case K::SendFailed:
      reason = "publish failed: " + t.detail;
      break;
    case K::ResendFailed:
      reason = "republish failed: " + t.detail;
      break;
    case K::Refused:
      reason = "the broker refused a message";
      break;
    case K::NoSettlement:
      reason = fmt::format("no confirms for {}", common::FormatDuration(publish::kConfirmTimeout));
      break;
    case K::Broken:
      reason = t.detail;
      break;
  }
  ops::Log().Warning("Worker {}: {}; republishing {} unconfirmed messages on a new channel", d_.id, reason,
                     unsettled);
  ch_->confirms().Unsubscribe(waker_.get());
  // Returns at once: the close handshake is the session's task's business.
  ch_->close();
  failedCh_ = std::move(ch_);
  wantMessages(false);
}

void PublishWorker::handBackAll(std::vector<queue::MessageStruct> records) {
  for (queue::MessageStruct& m : records) {
    if (d_.retry->TrySendKeep(m)) continue;
    ops::Log().Warning("Worker {}: retry channel full; returning a message to the queue", d_.id);
    d_.requeue(std::move(m));
  }
}

}  // namespace corvane::amqp
