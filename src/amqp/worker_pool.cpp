#include "amqp/worker_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>

#include "amqp/session.h"
#include "common/duration.h"
#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::amqp {

namespace {

class steadyPoolClock final : public PoolClock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(common::Waker& waker, std::stop_token st, time_point deadline) override {
    waker.WaitUntil(std::move(st), deadline);
  }
  bool SleepUntil(std::stop_token st, time_point deadline) override {
    return common::sleepCtx(std::move(st), deadline - Now());
  }
};

// The pool URL with the token as password of the user "corvane".
common::Url withToken(common::Url u, std::string token) {
  u.has_user = true;
  u.user = "corvane";
  u.password = std::move(token);
  u.password_set = true;
  return u;
}

// Waits until `st` is stopped.
void waitForStop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, st, [] { return false; });
}

struct poolRegistry {
  std::mutex mu;
  bool stopping = false;
  std::vector<std::shared_ptr<WorkerPool>> pools;
};

poolRegistry& registry() {
  static poolRegistry* r = new poolRegistry;  // used until the process ends
  return *r;
}

}  // namespace

std::shared_ptr<PoolClock> SteadyPoolClock() {
  static auto c = std::make_shared<steadyPoolClock>();
  return c;
}

SourceFactory sessionFactory(const config::Config& config) {
  SessionSettings base;
  base.persistent = config.AmqpPersistent;
  return [base](const common::Url& url, int64_t window, int64_t id) -> std::shared_ptr<channelSource> {
    SessionSettings s = base;
    s.connectionName = fmt::format("corvane worker {}", id);
    return NewSession(url, window, std::move(s));
  };
}

int64_t confirmWindow(const config::Config& config) {
  return config.AmqpConfirmWindow > 0 ? config.AmqpConfirmWindow : kDefaultConfirmWindow;
}

// ---------------------------------------------------------------------------
// WorkerPool

std::shared_ptr<WorkerPool> newWorkerPool(const config::Config& config,
                                          std::shared_ptr<queue::ConfirmationQueue> queue,
                                          SourceFactory newSource, std::shared_ptr<PoolClock> clock) {
  std::shared_ptr<WorkerPool> p(new WorkerPool());
  p->config_ = config;
  p->queue_ = std::move(queue);
  if (config.AmqpURL) p->url_ = *config.AmqpURL;
  p->messagesQueue_ = std::make_shared<common::Channel<queue::MessageStruct>>(kMainQueueCapacity);
  const int64_t workers = std::max<int64_t>(config.AmqpPublishWorkers, 1);
  p->retry_ = std::make_shared<common::Channel<queue::MessageStruct>>(
      static_cast<size_t>(workers * (confirmWindow(config) + 1)));
  p->newSource_ = newSource ? std::move(newSource) : sessionFactory(config);
  p->clock_ = clock ? std::move(clock) : SteadyPoolClock();
  return p;
}

WorkerPool::~WorkerPool() {
  ctx_.Cancel();
  std::lock_guard lock(mu_);
  stopWorkers();
}

Status WorkerPool::loadCredentials() {
  if (url_.HasUserInfo()) {
    ops::Log().Debug("Using credentials from AMQP URL, skipping token file");
    return Ok();
  }
  useToken_ = true;
  auto age = config::tokenFileAge(config_.AmqpToken);
  if (!age) return Error::Wrap("failed to stat token file: %w", age.error());
  tokenAge_ = *age;
  auto token = config::readToken(config_.AmqpToken);
  if (!token) return Error::Wrap("failed to read token, cannot recover: %w", token.error());
  url_ = withToken(url_, std::move(*token));
  return Ok();
}

int64_t WorkerPool::workerCount() const {
  if (config_.Mode == "corvane") return 1;
  return std::max<int64_t>(config_.AmqpPublishWorkers, 1);
}

void WorkerPool::Start() {
  if (config_.Mode == "corvane") {
    ops::Log().Info("Starting AMQP worker pool with 1 worker (corvane mode - message ordering required)");
  } else {
    ops::Log().Info("Starting AMQP worker pool with {} workers", workerCount());
  }
  {
    std::lock_guard lock(mu_);
    startWorkers();
  }
  feeder_ = std::jthread([this] { feedMessages(); });
}

void WorkerPool::startWorkers() {
  workersCtx_ = ctx_.Child();
  workers_.clear();
  const int64_t n = workerCount();
  for (int64_t i = 0; i < n; ++i) {
    PublishWorker::Deps d;
    d.id = i;
    d.config = &config_;
    d.amqpURL = url_;
    d.window = confirmWindow(config_);
    d.messagesQueue = messagesQueue_;
    d.retry = retry_;
    d.requeue = [q = queue_](queue::MessageStruct m) {
      std::vector<queue::MessageStruct> one;
      one.push_back(std::move(m));
      q->SaveInFlight(std::move(one));
    };
    d.delivered = [q = queue_, ids = std::vector<queue::CustodyId>()](
                      std::vector<queue::MessageStruct>& done) mutable {
      ids.clear();
      for (const auto& m : done) ids.push_back(m.Custody);
      q->Confirm(ids);
    };
    d.newSource = newSource_;
    d.ctx = workersCtx_;
    d.clock = clock_;
    workers_.push_back(std::make_unique<PublishWorker>(std::move(d)));
    workers_.back()->Start();
  }
}

void WorkerPool::stopWorkers() {
  workersCtx_.Cancel();
  for (auto& w : workers_) w->Stop();
}

void WorkerPool::Restart(const common::Url& newURL) {
  std::lock_guard lock(mu_);
  if (ctx_.Done()) return;
  ops::Log().Info("Restarting AMQP worker pool with new credentials");
  stopWorkers();
  url_ = newURL;
  startWorkers();
  ops::Log().Info("AMQP worker pool restarted");
}

void WorkerPool::feedMessages() {
  const std::stop_token st = ctx_.Token();
  while (!ctx_.Done()) {
    auto m = queue_->Dequeue(st);
    if (!m) {
      // A closed queue is never reopened: nothing more will come.
      if (m.error().Is(queue::kErrInterrupted) || m.error().Is(queue::kErrClosed)) return;
      ops::Log().Error("Failed to read from queue: {}", m.error());
      clock_->SleepUntil(st, clock_->Now() + kQueueReadPause);
      continue;
    }
    if (!messagesQueue_->SendKeep(*m, st)) {
      std::lock_guard lock(heldMu_);
      held_ = std::move(*m);
      return;
    }
  }
}

void WorkerPool::CheckTokenFile() {
  const std::stop_token st = ctx_.Token();
  auto next = clock_->Now() + kTokenCheckPeriod;
  while (clock_->SleepUntil(st, next)) {
    next += kTokenCheckPeriod;
    checkTokenOnce();
  }
}

void WorkerPool::checkTokenOnce() {
  ops::Log().Debug("Checking the age of the token file...");
  // A token file being replaced can be missing or unreadable for a moment:
  // the current connections keep working with the old token, and the next
  // check tries again.
  auto age = config::tokenFileAge(config_.AmqpToken);
  if (!age) {
    ops::Log().Error("Failed to stat token file {} error: {}; keeping the current connections", config_.AmqpToken,
                     age.error());
    return;
  }
  // Any other time is a new token: a file copied into place keeps the time
  // it had, which may be older than the one it replaces.
  if (tokenAge_ && *age == *tokenAge_) return;
  ops::Log().Info("Token file was updated, recreating AMQP connections...");
  auto token = config::readToken(config_.AmqpToken);
  if (!token) {
    ops::Log().Error("Failed to read token: {}; keeping the current connections", token.error());
    return;
  }
  if (token->empty()) {
    ops::Log().Error("Token file {} is empty; keeping the current connections", config_.AmqpToken);
    return;
  }
  tokenAge_ = *age;
  common::Url u;
  {
    std::lock_guard lock(mu_);
    u = url_;
  }
  Restart(withToken(std::move(u), std::move(*token)));
}

void WorkerPool::saveAndStop(std::chrono::nanoseconds timeout) {
  ctx_.Cancel();
  queue_->Wake();

  // One stopping task however often the pool is told to stop; every caller
  // waits for the same end.
  std::call_once(stopOnce_, [this] {
    std::thread([self = shared_from_this()] {
      {
        std::lock_guard lock(self->mu_);
        self->stopWorkers();
      }
      if (self->feeder_.joinable()) self->feeder_.join();
      self->stopped_.Fire();
    }).detach();
  });
  if (!stopped_.WaitFor(timeout)) {
    ops::Log().Warning("Timed out stopping the AMQP workers; saving the messages handed back so far");
  }

  std::vector<queue::MessageStruct> saved;
  while (auto m = retry_->TryReceive()) saved.push_back(std::move(*m));
  while (auto m = messagesQueue_->TryReceive()) saved.push_back(std::move(*m));
  {
    std::lock_guard lock(heldMu_);
    if (held_) saved.push_back(std::move(*held_));
    held_.reset();
  }
  if (!saved.empty()) {
    ops::Log().Info("Saving {} unconfirmed messages to the queue", saved.size());
    queue_->SaveInFlight(std::move(saved));
  }
}

void WorkerPool::Wait() { waitForStop(ctx_.Token()); }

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
  ops::Log().Debug("Worker {}: Starting with own AMQP connection", d_.id);
  if (!session_) session_ = d_.newSource(d_.amqpURL, d_.window, d_.id);
  publishLoop();
  // Closing says goodbye to the broker, which may not answer (a memory
  // alarm): the worker does not wait for it.
  std::thread([s = session_, id = d_.id] {
    if (Status st = s->Close(); !st) ops::Log().Debug("Worker {}: Error closing session: {}", id, st.error());
  }).detach();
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

void PublishWorker::publishLoop() {
  PoolClock& clock = *d_.clock;
  const std::stop_token st = d_.ctx.Token();
  const size_t window = static_cast<size_t>(d_.window);
  nextTick_ = clock.Now() + kTimeoutCheckPeriod;
  std::vector<queue::MessageStruct> done;

  while (!d_.ctx.Done()) {
    if (!ch_) {
      wantMessages(false);
      const auto now = clock.Now();
      if (now < retryAt_) {
        clock.SleepUntil(st, retryAt_);
        continue;
      }
      std::shared_ptr<confirmChannel> c = session_->current();
      if (!c || c == failedCh_) {
        clock.SleepUntil(st, now + kChannelPoll);
        continue;
      }
      adoptChannel(std::move(c));
      continue;
    }

    const bool room = records_.size() < window;
    // Only a worker with room in its window is woken by new messages; a full
    // one waits for confirmations alone.
    wantMessages(room);
    if (room) {
      if (auto m = d_.retry->TryReceive()) {
        publishStep(std::move(*m));
        continue;
      }
    }

    // Every confirmation already there, in one go; what the broker now holds
    // leaves the queue's custody in one batch.
    common::Channel<Confirmation>& confirms = ch_->confirms();
    const bool closed = confirms.Closed();
    bool progressed = false;
    while (ch_) {
      auto c = confirms.TryReceive();
      if (!c) break;
      progressed = true;
      handleConfirmation(*c, done);
    }
    if (!done.empty()) {
      lastProgress_ = clock.Now();
      d_.delivered(done);
      done.clear();
    }
    if (!ch_) continue;
    if (closed && !progressed) {
      failure("channel closed");
      continue;
    }

    const auto now = clock.Now();
    if (now >= nextTick_) {
      nextTick_ = now + kTimeoutCheckPeriod;
      if (!records_.empty() && now - lastProgress_ > kConfirmTimeout) {
        failure(fmt::format("no confirms for {}", common::FormatDuration(kConfirmTimeout)));
        continue;
      }
    }

    if (records_.size() < window) {
      if (auto m = d_.messagesQueue->TryReceive()) {
        publishStep(std::move(*m));
        continue;
      }
      if (auto m = d_.retry->TryReceive()) {
        publishStep(std::move(*m));
        continue;
      }
    }
    if (progressed) continue;
    clock.WaitUntil(*waker_, st, nextTick_);
  }

  wantMessages(false);
  if (ch_) ch_->confirms().Unsubscribe(waker_.get());
  handBackAll();
  ops::Log().Debug("Worker {}: Stopping", d_.id);
}

void PublishWorker::adoptChannel(std::shared_ptr<confirmChannel> c) {
  ch_ = std::move(c);
  lastProgress_ = d_.clock->Now();
  ch_->confirms().Subscribe(waker_);
  for (inflight& r : records_) {
    auto tag = ch_->publish(exchange(r.msg), r.msg.Message);
    if (!tag) {
      failure("republish failed: " + tag.error().Text());
      return;
    }
    r.tag = *tag;
  }
}

void PublishWorker::publishStep(queue::MessageStruct m) {
  if (records_.empty()) lastProgress_ = d_.clock->Now();
  auto tag = ch_->publish(exchange(m), m.Message);
  records_.push_back(inflight{std::move(m), tag ? *tag : 0});
  if (!tag) failure("publish failed: " + tag.error().Text());
}

void PublishWorker::handleConfirmation(const Confirmation& c, std::vector<queue::MessageStruct>& done) {
  if (c.deliveryTag == 0) return;
  // While a channel is in use every record carries a tag from it, in publish
  // order, so the tags ascend along the list.
  auto it = std::lower_bound(records_.begin(), records_.end(), c.deliveryTag,
                             [](const inflight& r, uint64_t tag) { return r.tag < tag; });
  if (it == records_.end() || it->tag != c.deliveryTag) return;
  if (!c.ack) {
    failure("the broker refused a message");
    return;
  }
  done.push_back(std::move(it->msg));
  records_.erase(it);
  backoff_ = kInitialBackoff;
  ops::M().messages_published.Inc();
}

void PublishWorker::failure(std::string_view reason) {
  if (ch_) {
    ops::Log().Warning("Worker {}: {}; republishing {} unconfirmed messages on a new channel", d_.id, reason,
                       records_.size());
    ch_->confirms().Unsubscribe(waker_.get());
    // The close handshake is the broker's business; the worker goes on.
    std::thread([c = ch_] { c->close(); }).detach();
    failedCh_ = ch_;
    retryAt_ = d_.clock->Now() + backoff_;
    backoff_ = std::min<std::chrono::nanoseconds>(backoff_ * 2, kMaxBackoff);
  }
  ch_.reset();
  for (inflight& r : records_) r.tag = 0;
}

void PublishWorker::handBackAll() {
  for (inflight& r : records_) {
    if (d_.retry->TrySendKeep(r.msg)) continue;
    ops::Log().Warning("Worker {}: retry channel full; returning a message to the queue", d_.id);
    d_.requeue(std::move(r.msg));
  }
  records_.clear();
}

// ---------------------------------------------------------------------------
// Process-wide start and stop

bool registerPool(std::shared_ptr<WorkerPool> pool) {
  poolRegistry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.stopping) return false;
  r.pools.push_back(std::move(pool));
  return true;
}

void StartAMQP(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue,
               SourceFactory newSource) {
  auto pool = newWorkerPool(config, std::move(queue), std::move(newSource));
  if (Status s = pool->loadCredentials(); !s) ops::Log().Fatal("{}", s.error());
  if (!registerPool(pool)) return;
  pool->Start();
  std::jthread watcher;
  if (pool->UsesToken()) watcher = std::jthread([pool] { pool->CheckTokenFile(); });
  pool->Wait();
}

void StopAMQP(std::chrono::nanoseconds timeout) {
  std::vector<std::shared_ptr<WorkerPool>> pools;
  {
    poolRegistry& r = registry();
    std::lock_guard lock(r.mu);
    r.stopping = true;
    pools = r.pools;
  }
  for (auto& p : pools) p->saveAndStop(timeout);
}

}  // namespace corvane::amqp
