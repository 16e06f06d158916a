// The AMQP worker pool: moves messages from the durable confirmation queue to
// the broker with publisher confirms. A feeder takes messages out of the queue
// and offers them to a fixed number of publish workers; each worker owns its
// own session (connection and channel) and runs the custody loop on it
// (publish/custody.h): up to a window of unconfirmed messages, matched to the
// broker's confirmations by delivery tag, and everything unconfirmed
// published again on a new channel after any trouble. A message leaves the
// queue's custody only on the broker's positive confirmation; what is
// unconfirmed when the pool stops is handed back.
//
// The pool's credentials are those of the broker URL, or else a token read
// from a token file that is watched and, when it changes, restarts every
// worker with the new token (publish/credentials.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amqp/channel_source.h"
#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "common/url.h"
#include "common/waker.h"
#include "config/config.h"
#include "publish/clock.h"
#include "publish/closer.h"
#include "publish/credentials.h"
#include "publish/custody.h"
#include "publish/feeder.h"
#include "publish/publisher.h"
#include "queue/confirmation_queue.h"

namespace corvane::amqp {

inline constexpr size_t kMainQueueCapacity = 1000;

// Makes the channel source of one worker from the broker URL (credentials
// included), the confirm window and the worker's id.
using SourceFactory =
    std::function<std::shared_ptr<channelSource>(const common::Url& url, int64_t window, int64_t id)>;

// The configured window when positive, else the default (4096).
int64_t confirmWindow(const config::Config& config);

// The collector's channel sources: one Session per worker, shown on the
// broker as "corvane worker N", with the configured delivery mode, over the
// nodes of workerNodes.
SourceFactory sessionFactory(const config::Config& config);

// The nodes worker `id` dials, in its order: `url` and the `failover` nodes
// (which take `url`'s credentials), starting at node id mod n, so that the
// workers are spread evenly; the others follow in a turn that differs from
// one round of workers to the next, so that the workers of a node that
// fails are spread over the rest too.
std::vector<common::Url> workerNodes(const common::Url& url, const std::vector<common::Url>& failover, int64_t id);

class PublishWorker;
class WorkerPool;

// A pool for `config`'s broker URL and settings, not started. Each worker
// gets its channel source from `newSource`, by default a Session; times
// come from `clock`, by default the steady clock.
std::unique_ptr<WorkerPool> newWorkerPool(const config::Config& config,
                                          std::shared_ptr<queue::ConfirmationQueue> queue,
                                          SourceFactory newSource = nullptr,
                                          std::shared_ptr<publish::Clock> clock = nullptr);

// AMQP publishing from `queue` as the process's owner holds it.
std::unique_ptr<publish::Publisher> NewAmqpPublisher(const config::Config& config,
                                                     std::shared_ptr<queue::ConfirmationQueue> queue,
                                                     SourceFactory newSource = nullptr,
                                                     std::shared_ptr<publish::Clock> clock = nullptr);

class WorkerPool final : public publish::Publisher {
 public:
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // loadCredentials (unless done already); then the workers, the feeder and,
  // with a token file, the token watcher. Nothing once stopped.
  Status Start() override;
  // saveAndStop with the time left until `deadline`.
  void Stop(std::chrono::steady_clock::time_point deadline) override;

  // Takes the credentials from the URL, or else from the token file (error
  // "failed to stat token file: %w" or "failed to read token, cannot
  // recover: %w").
  Status loadCredentials();
  bool UsesToken() const { return !url_.HasUserInfo(); }

  // Replaces every worker, and its session, by new ones that connect with
  // the credentials of now; their unconfirmed messages go to the retry queue
  // first, to be published by the new ones before anything else. Nothing
  // once stopping.
  void Restart();
  // One check of the token watcher: a new token restarts the workers.
  void checkTokenOnce();

  // Stops the feeder, the token watcher and the workers, waiting at most
  // `timeout` for the workers, and hands every message not confirmed back to
  // the queue: the retry queue's, then the main queue's, then the one the
  // feeder held.
  void saveAndStop(std::chrono::nanoseconds timeout);
  bool Stopping() const { return ctx_.Done(); }

 private:
  friend std::unique_ptr<WorkerPool> newWorkerPool(const config::Config& config,
                                                   std::shared_ptr<queue::ConfirmationQueue> queue,
                                                   SourceFactory newSource,
                                                   std::shared_ptr<publish::Clock> clock);
  WorkerPool() = default;
  int64_t workerCount() const;
  void startWorkers();
  void stopWorkers();
  void feedMessages();
  void workerEnded();
  // Until every worker and the feeder have ended, or `deadline`.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);

  config::Config config_;
  std::shared_ptr<queue::ConfirmationQueue> queue_;
  common::Url url_;  // as configured; the credentials apply theirs to it
  std::unique_ptr<publish::Credentials> creds_;
  std::mutex lifeMu_;  // Start against Stop
  bool started_ = false;
  std::mutex mu_;  // serialises starting, restarting and stopping the workers
  std::vector<std::unique_ptr<PublishWorker>> workers_;
  common::Context ctx_;
  common::Context workersCtx_;
  std::shared_ptr<common::Channel<queue::MessageStruct>> messagesQueue_;
  std::shared_ptr<common::Channel<queue::MessageStruct>> retry_;
  std::unique_ptr<publish::Feeder> feeder_;
  std::jthread feederTask_;
  std::mutex idleMu_;
  std::condition_variable idleCv_;
  int64_t liveWorkers_ = 0;  // under idleMu_
  bool feeding_ = false;     // under idleMu_
  SourceFactory newSource_;
  std::shared_ptr<publish::Clock> clock_;
  publish::Closer closer_;  // the sessions that workers gave up
};

// One publisher with its own channel source and confirm window: the AMQP
// side of the custody loop.
class PublishWorker final : private publish::Transport {
 public:
  struct Deps {
    int64_t id = 0;
    const config::Config* config = nullptr;
    common::Url amqpURL;
    int64_t window = 1;
    std::shared_ptr<common::Channel<queue::MessageStruct>> messagesQueue;
    std::shared_ptr<common::Channel<queue::MessageStruct>> retry;
    // Saves one message back into the confirmation queue.
    std::function<void(queue::MessageStruct)> requeue;
    // Tells the confirmation queue that the broker has these messages.
    publish::Custody::Delivered delivered;
    SourceFactory newSource;
    common::Context ctx;
    std::shared_ptr<publish::Clock> clock;
    // Takes the session's close, which may wait on the broker, off the
    // worker.
    publish::Closer* closer = nullptr;
    // Called last on the worker's task, once everything is handed back.
    std::function<void()> ended;
  };
  explicit PublishWorker(Deps deps);
  ~PublishWorker() override;
  PublishWorker(const PublishWorker&) = delete;
  PublishWorker& operator=(const PublishWorker&) = delete;

  void Start();
  // Waits until the worker's task has ended (its context must be cancelled).
  void Stop();

 private:
  void run();
  std::optional<queue::MessageStruct> nextMessage();
  void wantMessages(bool want);
  void handBackAll(std::vector<queue::MessageStruct> records);
  const std::string& exchange(const queue::MessageStruct& m) const;

  // The custody loop's transport: a confirm channel of the session.
  bool Open(std::stop_token st) override;
  Result<uint64_t> Send(const queue::MessageStruct& m) override;
  void Await(publish::Settlements& s, const publish::AwaitHint& hint) override;
  void Abandon(const publish::Trouble& t, size_t unsettled) override;

  Deps d_;
  std::shared_ptr<channelSource> session_;
  std::shared_ptr<common::Waker> waker_ = std::make_shared<common::Waker>();
  std::shared_ptr<confirmChannel> ch_;
  std::shared_ptr<confirmChannel> failedCh_;
  bool subscribed_ = false;  // waker subscribed to the main and retry queues
  std::jthread task_;
};

}  // namespace corvane::amqp
