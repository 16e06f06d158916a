// The collector process's one owner. It builds every long-lived part in
// start-up order (queue, OAuth credentials, publisher, outputs, correlation
// and enrichment and emission, packet source, endpoints, signal watcher),
// holds each part
// and each thread as a member, and stops them in reverse order on every way
// out: the end of the input, a signal, a failure at start-up or of the packet
// source. What the queue accepted is handed back or on disk before Run
// returns.
//
// Run is called once, on the main thread. The signal watcher and the OAuth
// task only ask for the stop; the stop itself always runs on Run's thread,
// except for the last resort: a stop that has not finished in time, or a
// fatal line from a thread the owner cannot unwind, saves the queue from the
// thread that notices and ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/run_mode.h"
#include "app/startup.h"
#include "common/context.h"
#include "common/error.h"
#include "connectors/file_connector.h"
#include "connectors/multi_output_connector.h"
#include "connectors/output.h"
#include "oauth/manager.h"
#include "ops/signals.h"
#include "publish/publisher.h"
#include "queue/confirmation_queue.h"

namespace corvane::app {

// How long the drain after a signal may take before the process gives up on
// it, and how long the publishers then have to hand back what they hold.
inline constexpr std::chrono::seconds kStopDeadline{10};
inline constexpr std::chrono::seconds kPublisherStopLimit{10};

// What the owner takes from outside besides the configuration: test
// settings a production start leaves at their defaults.
struct CollectorOptions {
  // Every pause of the OAuth flow divided by this (tests run an hour's flow
  // in seconds); 1 in production.
  double oauthPauseDivisor = 1;
  // Every packet loop pauses once ("AFTER_MS:LENGTH_MS", see ShardStall);
  // empty in production.
  std::string shardStall;
  // The packet loops' longest pauses are measured and logged at the end of
  // the run (see LoopPauses); off in production.
  bool measureLoopPauses = false;
  // Publisher stop limit (kPublisherStopLimit except in tests).
  std::chrono::milliseconds publisherStopLimit = kPublisherStopLimit;
  // Makes the publisher that drains the queue; empty: the configured AMQP or
  // STOMP publisher.
  std::function<std::unique_ptr<publish::Publisher>(const config::Config&,
                                                    std::shared_ptr<queue::ConfirmationQueue>)>
      newPublisher;
};

class Collector {
 public:
  Collector(Started started, CollectorOptions options = {});
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Builds, runs until the input ends or a stop is asked for, stops in
  // reverse order; the process's exit status.
  int Run();

 private:
  Status start();
  Status startQueueAndPublisher();
  Status startPublisher();
  Status buildOutputs();
  Status runPackets();
  int stop(int status);

  // From any thread: the run ends as after the end of the input, with
  // `status` at least.
  void requestStop(int status);
  void onSignal(std::string_view name);
  // SIGHUP: the file output reopened at its path (log rotation).
  void onHangup();
  // The last resort, from whichever thread notices: publishers stopped by
  // their limit, the queue and the file output closed, the process ended.
  // Returns only when the stop sequence already runs (it ends the process).
  void trySaveAndExit(int status);
  // Ends the process, queue and file output closed, should a publisher's
  // stop overrun `deadline`; cancelled by its destruction.
  std::jthread overrunGuard(std::chrono::steady_clock::time_point deadline);
  void closeOutputs(int& status);
  void closeFile();

  config::Config config_;
  CollectorOptions options_;

  std::stop_source stop_;
  std::atomic<int> status_{0};
  std::atomic<bool> saving_{false};

  // In start-up order; stop() unwinds them from the bottom.
  std::shared_ptr<queue::ConfirmationQueue> queue_;
  std::unique_ptr<oauth::oauthManager> oauth_;
  common::StopSignal oauthReady_;
  std::jthread oauthTask_;
  std::unique_ptr<publish::Publisher> publisher_;
  std::jthread publisherStart_;  // with OAuth: starts the publisher at the first token
  connectors::FileConnector* file_ = nullptr;  // inside output_
  std::unique_ptr<connectors::MultiOutputConnector> output_;
  std::unique_ptr<Pipeline> pipeline_;  // correlation, enrichment, emission
  PacketSourceSetup source_;
  bool endpoints_ = false;
  std::unique_ptr<ops::SignalWatcher> signals_;
  // Armed by the first signal: a drain still running at its deadline is
  // given up for the last resort.
  std::jthread drainDeadline_;
};

}  // namespace corvane::app
