// The AMQP worker pool: moves messages from the durable confirmation queue to
// the broker with publisher confirms. A feeder takes messages out of the queue
// and offers them to a fixed number of publish workers; each worker owns its
// own session (connection and channel), keeps up to a window of unconfirmed
// messages, and republishes everything unconfirmed on a new channel after any
// trouble. A message leaves the queue's custody only on the broker's positive
// confirmation; what is unconfirmed when the pool stops is handed back.
//
// The pool also owns the credentials: those of the broker URL, or else a token
// read from a token file that is watched and, when it changes, restarts every
// worker with the new token.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
#include "config/token_file.h"
#include "queue/confirmation_queue.h"

namespace corvane::amqp {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kConfirmTimeout{30};
inline constexpr std::chrono::milliseconds kTimeoutCheckPeriod{7500};  // kConfirmTimeout / 4
inline constexpr std::chrono::seconds kInitialBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::milliseconds kChannelPoll{100};
inline constexpr int64_t kDefaultConfirmWindow = 4096;
inline constexpr size_t kMainQueueCapacity = 1000;
inline constexpr std::chrono::seconds kTokenCheckPeriod{10};
inline constexpr std::chrono::milliseconds kQueueReadPause{100};

// The time the publish workers and the token watcher go by. The collector
// uses the steady clock; tests step a clock of their own through timeouts
// and backoffs.
class PoolClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~PoolClock() = default;
  virtual time_point Now() = 0;
  // Waits until `deadline`, a notification of `waker` or a stop of `st`,
  // whichever is first. May return early: callers look again and wait again.
  virtual void WaitUntil(common::Waker& waker, std::stop_token st, time_point deadline) = 0;
  // A pause that ends early on a stop: true only when `deadline` was reached.
  virtual bool SleepUntil(std::stop_token st, time_point deadline) = 0;
};
std::shared_ptr<PoolClock> SteadyPoolClock();

// Makes the channel source of one worker from the broker URL (credentials
// included), the confirm window and the worker's id.
using SourceFactory =
    std::function<std::shared_ptr<channelSource>(const common::Url& url, int64_t window, int64_t id)>;

// The configured window when positive, else 4096.
int64_t confirmWindow(const config::Config& config);

// The collector's channel sources: one Session per worker, shown on the
// broker as "corvane worker N", with the configured delivery mode.
SourceFactory sessionFactory(const config::Config& config);


class PublishWorker;
class WorkerPool;

// A pool for `config`'s broker URL and settings, not started. Each worker
// gets its channel source from `newSource`, by default a Session.
std::shared_ptr<WorkerPool> newWorkerPool(const config::Config& config,
                                          std::shared_ptr<queue::ConfirmationQueue> queue,
                                          SourceFactory newSource = nullptr,
                                          std::shared_ptr<PoolClock> clock = nullptr);

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Takes the credentials from the URL, or else from the token file (error
  // "failed to stat token file: %w" or "failed to read token, cannot
  // recover: %w").
  Status loadCredentials();
  bool UsesToken() const { return useToken_; }

  // Starts the workers and the feeder.
  void Start();
  // Replaces every worker, and its session, by new ones for `url`; their
  // unconfirmed messages go to the retry queue first. Nothing once stopping.
  void Restart(const common::Url& url);

  // The token watcher: every 10 seconds, a token file whose modification
  // time differs from the one last read restarts the workers with the new
  // token. A file that cannot be read at a check is logged and tried again
  // at the next one; the current connections are kept meanwhile. Runs until
  // the pool stops.
  void CheckTokenFile();
  // One check of the token watcher.
  void checkTokenOnce();

  // Stops the feeder, the token watcher and the workers, waiting at most
  // `timeout` for the workers, and hands every message not confirmed back to
  // the queue.
  void saveAndStop(std::chrono::nanoseconds timeout);

  // Waits until the pool stops.
  void Wait();
  bool Stopping() const { return ctx_.Done(); }

 private:
  friend std::shared_ptr<WorkerPool> newWorkerPool(const config::Config& config,
                                                   std::shared_ptr<queue::ConfirmationQueue> queue,
                                                   SourceFactory newSource,
                                                   std::shared_ptr<PoolClock> clock);
  WorkerPool() = default;
  int64_t workerCount() const;
  void startWorkers();
  void stopWorkers();
  void feedMessages();

  config::Config config_;
  std::shared_ptr<queue::ConfirmationQueue> queue_;
  common::Url url_;
  std::vector<std::unique_ptr<PublishWorker>> workers_;
  std::optional<int64_t> tokenAge_;  // nanoseconds since the epoch
  bool useToken_ = false;
  std::mutex mu_;  // serialises starting, restarting and stopping the workers
  common::Context ctx_;
  common::Context workersCtx_;
  std::shared_ptr<common::Channel<queue::MessageStruct>> messagesQueue_;
  std::shared_ptr<common::Channel<queue::MessageStruct>> retry_;
  std::jthread feeder_;
  std::once_flag stopOnce_;
  common::StopSignal stopped_;  // the workers and the feeder have ended
  std::mutex heldMu_;
  std::optional<queue::MessageStruct> held_;
  SourceFactory newSource_;
  std::shared_ptr<PoolClock> clock_;
};

// One publisher with its own channel source and confirm window.
class PublishWorker {
 public:
  struct Deps {
    int64_t id = 0;
    const config::Config* config = nullptr;
    common::Url amqpURL;
    int64_t window = kDefaultConfirmWindow;
    std::shared_ptr<common::Channel<queue::MessageStruct>> messagesQueue;
    std::shared_ptr<common::Channel<queue::MessageStruct>> retry;
    // Saves one message back into the confirmation queue.
    std::function<void(queue::MessageStruct)> requeue;
    // Tells the confirmation queue that the broker has these messages.
    std::function<void(std::vector<queue::MessageStruct>&)> delivered;
    SourceFactory newSource;
    common::Context ctx;
    std::shared_ptr<PoolClock> clock;
  };
  explicit PublishWorker(Deps deps);
  ~PublishWorker();
  PublishWorker(const PublishWorker&) = delete;
  PublishWorker& operator=(const PublishWorker&) = delete;

  void Start();
  // Waits until the worker's task has ended (its context must be cancelled).
  void Stop();

 private:
  struct inflight {
    queue::MessageStruct msg;
    uint64_t tag = 0;
  };

  void run();
  void publishLoop();
  void wantMessages(bool want);
  void adoptChannel(std::shared_ptr<confirmChannel> c);
  void publishStep(queue::MessageStruct m);
  void handleConfirmation(const Confirmation& c, std::vector<queue::MessageStruct>& done);
  void failure(std::string_view reason);
  void dropChannel();
  void handBackAll();
  const std::string& exchange(const queue::MessageStruct& m) const;

  Deps d_;
  std::shared_ptr<channelSource> session_;
  std::shared_ptr<common::Waker> waker_ = std::make_shared<common::Waker>();
  std::deque<inflight> records_;
  std::shared_ptr<confirmChannel> ch_;
  std::shared_ptr<confirmChannel> failedCh_;
  PoolClock::time_point retryAt_{};
  std::chrono::nanoseconds backoff_ = kInitialBackoff;
  PoolClock::time_point lastProgress_{};
  PoolClock::time_point nextTick_{};
  bool subscribed_ = false;  // waker subscribed to the main and retry queues
  std::jthread task_;
};

// Runs AMQP publishing from `queue` and returns once it has been stopped
// (StopAMQP), or at once when the process is already stopping. Credentials
// that cannot be loaded are fatal.
void StartAMQP(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue,
               SourceFactory newSource = nullptr);

// Stops every registered pool, each within `timeout`, saving their
// unconfirmed messages into the queue. After it began no pool starts.
void StopAMQP(std::chrono::nanoseconds timeout);

// Adds a pool to the process-wide registry; false once StopAMQP has begun.
bool registerPool(std::shared_ptr<WorkerPool> pool);

}  // namespace corvane::amqp
