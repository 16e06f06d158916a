#include "app/collector.h"

#include "ops/server_status.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "amqp/worker_pool.h"
#include "app/run_mode.h"
#include "collector/record.h"
#include "common/duration.h"
#include "connectors/file_connector.h"
#include "connectors/queue_connector.h"
#include "ops/endpoints.h"
#include "ops/health.h"
#include "ops/log.h"
#include "ops/server_status.h"
#include "stomp/publisher.h"

namespace corvane::app {

namespace {

// Time a publisher's stop may overrun its deadline before the last resort
// closes the queue without it.
constexpr std::chrono::seconds kOverrun{1};

// Set while a thread saves for the last resort, so that a fatal line from
// inside that save ends the process at once instead of waiting for itself.
thread_local bool t_saving = false;

[[noreturn]] void park() {
  // Never joined: only a thread that must not return (a fatal line's) or a
  // second saver parks, and the process ends under it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

Collector::Collector(Started started, CollectorOptions options)
    : config_(std::move(started.config)), options_(options) {}

Collector::~Collector() {
  // Run has stopped everything on every path; this only makes sure no
  // member outlives the hook that points at it.
  ops::SetFatalHook(nullptr);
}

int Collector::Run() {
  // A fatal line from a thread the owner cannot unwind (a library task, a
  // bug) still saves what the queue holds before the process ends.
  ops::SetFatalHook([this] {
    trySaveAndExit(1);
    park();  // the stop sequence runs on another thread and ends the process
  });

  if (Status s = start(); !s) {
    ops::Log().Log(ops::Level::Fatal, s.error().Text());
    return stop(1);
  }
  if (Status s = runPackets(); !s) {
    ops::Log().Log(ops::Level::Fatal, s.error().Text());
    return stop(1);
  }
  return stop(0);
}

Status Collector::start() {
  // Record and event ids need random bytes: a machine that cannot give
  // them stops the collector here rather than at its first conversion.
  if (Status seeded = collector::SeedUUIDGenerator(); !seeded) ops::Log().Panic("{}", seeded.error());

  if (Status s = startQueueAndPublisher(); !s) return s;
  if (Status s = buildOutputs(); !s) return s;

  auto pipeline = NewPipeline(config_, *output_, options_.shardStall, options_.measureLoopPauses);
  if (!pipeline) return pipeline.error();
  pipeline_ = std::move(*pipeline);
  ops::SetServerStatusProvider(pipeline_->StatusRows(), config_.StatusPage.PerServerMetrics,
                               static_cast<size_t>(config_.StatusPage.MaxServers));
  auto source = NewPacketSource(config_);
  if (!source) return source.error();
  source_ = std::move(*source);
  if (Status s = source_.source->Start(); !s) {
    return Error::Format("{} {}", source_.startFailure, s.error().Text());
  }

  if (config_.Metrics) ops::StartMetrics(config_.MetricsIp, static_cast<int>(config_.MetricsPort));
  if (config_.Profile) ops::StartProfile(config_.ProfileIp, static_cast<int>(config_.ProfilePort));
  endpoints_ = config_.Metrics || config_.Profile;

  // A signal that came before the watcher waited, blocked: it is taken now.
  auto watcher = ops::NewSignalWatcher([this](std::string_view name) { onSignal(name); }, [this] { onHangup(); });
  if (!watcher) return Error::Wrap("Failed to watch for signals: %w", watcher.error());
  signals_ = std::move(*watcher);
  // Ready from here on, but for a broker publishing was asked for and that
  // has never been reached.
  ops::SetReadinessStarted(publisher_ != nullptr);
  return Ok();
}

Status Collector::startQueueAndPublisher() {
  if (config::KindOf(config_.Output) == config::OutputKind::File) return Ok();

  auto q = queue::ConfirmationQueue::Init(config_.QueueDir, config_.QueueMaxMessages);
  // Nothing runs yet: the queue is the first part built.
  if (!q) ops::Log().Panic("{} {}", queue::ConfirmationQueue::InitFailureLabel(q.error()), q.error());
  queue_ = *q;
  return startPublisher();
}

Status Collector::startPublisher() {
  if (options_.newPublisher) {
    publisher_ = options_.newPublisher(config_, queue_);
    return publisher_->Start();
  }
  if (config_.Bus() == config::BusKind::STOMP) {
    publisher_ = stomp::NewStompPublisher(config_, queue_);
    return publisher_->Start();
  }
  if (config_.Bus() != config::BusKind::AMQP) return Ok();
  if (!config_.AmqpURL || config_.AmqpURL->String().empty()) {
    ops::Log().Warning("Output type is 'mq' with AMQP but no amqp.url configured - skipping AMQP output");
    return Ok();
  }
  publisher_ = amqp::NewAmqpPublisher(config_, queue_);
  if (!config_.OAuthEnabled) return publisher_->Start();

  // With OAuth the password is the access token the manager writes into the
  // token file: publishing starts once the first one is there.
  oauth::Pauses pauses;
  if (options_.oauthPauseDivisor != 1) pauses = pauses.Shortened(options_.oauthPauseDivisor);
  auto m = oauth::newOAuthManager(config_, pauses);
  if (!m) return Error::Wrap("Failed to start OAuth manager: %w", m.error());
  oauth_ = std::move(*m);
  oauthTask_ = std::jthread([this](std::stop_token st) {
    if (Status s = oauth_->run(st, oauthReady_); !s) {
      ops::Log().Log(ops::Level::Fatal, Error::Wrap("OAuth: %w", s.error()).Text());
      requestStop(1);
    }
  });
  publisherStart_ = std::jthread([this](std::stop_token st) {
    if (!oauthReady_.Wait(st)) return;
    ops::Log().Info("OAuth: initial access token ready, starting AMQP");
    if (Status s = publisher_->Start(); !s) {
      ops::Log().Log(ops::Level::Fatal, s.error().Text());
      requestStop(1);
    }
  });
  return Ok();
}

Status Collector::buildOutputs() {
  std::vector<std::unique_ptr<connectors::OutputConnector>> list;
  if (queue_) list.push_back(connectors::NewQueueConnector(queue_));
  if (config::KindOf(config_.Output) != config::OutputKind::Queue) {
    if (config_.Output.Path.empty()) {
      return Error("Output type is 'file' or 'both' but no output.path configured");
    }
    auto fc = connectors::NewFileConnector(config_.Output.Path);
    if (!fc) return Error::Wrap("Failed to create file connector: %w", fc.error());
    file_ = fc->get();
    list.push_back(std::move(*fc));
  }
  output_ = connectors::NewMultiOutputConnector(std::move(list));
  return Ok();
}

Status Collector::runPackets() {
  input::PacketSource& source = *source_.source;
  // A stop request (a signal) ends the source, and with it the loops, exactly
  // like the end of a capture file: everything already taken in is still
  // processed and written.
  std::stop_callback onStop(stop_.get_token(), [&source] { IgnoreFailure(source.Stop(), "stopped again below, where a failure is logged"); });
  source_.announce();
  Status ran = pipeline_->Run(source);
  if (Status s = source.Stop(); !s) ops::Log().Error("{} {}", source_.stopFailure, s.error());
  pipeline_->Stop();
  if (!source_.stoppedLine.empty()) ops::Log().Info("{}", source_.stoppedLine);
  if (!ran) return ran.error();
  // A source that gave up early ends the run as a failure: what it
  // delivered is written by now.
  if (Status failed = source.Failure(); !failed) return Error::Wrap("Packet source stopped early: %w", failed.error());
  return Ok();
}

void Collector::requestStop(int status) {
  int seen = status_.load();
  while (seen < status && !status_.compare_exchange_weak(seen, status)) {
  }
  ops::SetReadinessStopping();
  stop_.request_stop();
}

void Collector::onSignal(std::string_view name) {
  ops::Log().Warning("Received {}; saving queued messages and exiting", name);
  requestStop(0);
  drainDeadline_ = std::jthread([this](std::stop_token st) {
    if (common::StopSignal().WaitFor(kStopDeadline, st) || st.stop_requested()) return;
    if (saving_.load()) return;  // the stop has reached the save, which keeps its own limit
    ops::Log().Error("Shutdown did not finish within {}s; exiting without draining the pipeline",
                     kStopDeadline.count());
    trySaveAndExit(1);
  });
}

void Collector::onHangup() {
  if (file_ == nullptr) {
    ops::Log().Info("Received hangup; there is no file output to reopen");
    return;
  }
  if (Status s = file_->Reopen(); !s) {
    ops::Log().Error("Received hangup; failed to reopen the file output, writing on to the open file: {}", s.error());
    return;
  }
  ops::Log().Info("Received hangup; reopened the file output at {}", file_->Path());
}

// The stop sequence, in reverse order of start-up. The pipeline has drained
// by now (the run mode returns only then), or never started.
int Collector::stop(int status) {
  if (saving_.exchange(true)) park();  // the last resort is saving; it ends the process
  status = std::max(status, status_.load());
  stop_.request_stop();
  ops::SetReadinessStopping();

  signals_.reset();
  if (endpoints_) ops::StopHttpServers();
  ops::ClearServerStatusProvider();
  // The source has ended and the pipeline drained (or never ran): both only
  // let their threads go here.
  if (source_.source) {
    IgnoreFailure(source_.source->Stop(), "the run stopped it already and logged a failure");
    source_.source.reset();
  }
  if (pipeline_) {
    pipeline_->Stop();
    pipeline_.reset();
  }
  closeFile();
  {
    // The publisher before the queue: it hands every unconfirmed message
    // back. One that does not keep to its limit (a broker that stops reading
    // mid-handshake) must not keep the process alive: the queue is closed
    // without it, and its messages stay in the queue's custody on disk.
    const auto deadline = std::chrono::steady_clock::now() + options_.publisherStopLimit;
    std::jthread overrun = overrunGuard(deadline);
    publisherStart_ = {};  // joins: the publisher is started now or never
    if (publisher_) publisher_->Stop(deadline);
    oauthTask_ = {};
  }
  publisher_.reset();
  oauth_.reset();

  closeOutputs(status);
  drainDeadline_ = {};
  ops::Log().Flush();
  return status;
}

std::jthread Collector::overrunGuard(std::chrono::steady_clock::time_point deadline) {
  return std::jthread([this, deadline](std::stop_token st) {
    if (common::StopSignal().WaitFor(deadline + kOverrun - std::chrono::steady_clock::now(), st) ||
        st.stop_requested()) {
      return;
    }
    ops::Log().Error("The publishers did not stop within {}; their unconfirmed messages stay in the queue for the next start",
                     common::FormatDuration(options_.publisherStopLimit));
    int status = 1;
    closeOutputs(status);
    ops::Log().Flush();
    std::fflush(nullptr);
    std::_Exit(1);
  });
}

void Collector::closeFile() {
  if (file_ == nullptr) return;
  if (auto s = file_->Close(); !s) ops::Log().Error("Failed to close output connectors: {}", s.error());
  file_ = nullptr;
}

void Collector::closeOutputs(int& status) {
  if (queue_) {
    if (auto s = queue_->Close(); !s) {
      ops::Log().Error("Failed to close the queue: {}", s.error());
      status = 1;
    }
  }
  closeFile();
}

void Collector::trySaveAndExit(int status) {
  // A fatal line from inside this save: it cannot finish, and what the queue
  // accepted is on disk already.
  if (t_saving) {
    ops::Log().Flush();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (saving_.exchange(true)) return;  // the stop sequence runs; it ends the process
  t_saving = true;
  const auto deadline = std::chrono::steady_clock::now() + options_.publisherStopLimit;
  {
    std::jthread overrun = overrunGuard(deadline);
    if (publisher_) publisher_->Stop(deadline);
  }
  closeOutputs(status);
  ops::Log().Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace corvane::app
