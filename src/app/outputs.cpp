#include "app/outputs.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/shutdown.h"
#include "stomp/publisher.h"
#include "amqp/worker_pool.h"
#include "common/context.h"
#include "oauth/manager.h"
#include "publish/publisher.h"
#include "connectors/file_connector.h"
#include "connectors/queue_connector.h"

namespace corvane::app {

namespace {

// Tests of the whole binary shorten every pause of the OAuth flow (a wait for
// approval, a rejection, a retry) by this factor, so that a scenario which
// takes an hour in production takes seconds. Unset in production.
oauth::Pauses oauthPausesFromEnvironment() {
  oauth::Pauses p;
  if (const char* v = std::getenv("CORVANE_TEST_OAUTH_PAUSE_DIVISOR"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end != v && *end == '\0' && d > 0) p = p.Shortened(d);
  }
  return p;
}

// Builds the publisher that drains the queue into the message bus, and keeps
// it until the process ends. Its stop is registered (RegisterPublisherStop)
// before it starts, so that the stop sequence and the fatal path stop it
// before the queue closes. With OAuth it starts once the OAuth manager has
// put a first token on disk.
void startBusPublisher(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue,
                       ops::Logger& logger) {
  // Never destroyed: tasks may use it up to the moment the process ends.
  struct Held {
    std::unique_ptr<publish::Publisher> publisher;
    std::jthread starter;  // with OAuth: waits for the first token, then starts the publisher
  };
  static Held* held = new Held;

  if (config.MQ == "amqp") {
    if (!config.AmqpURL || config.AmqpURL->String().empty()) {
      logger.Warning("Output type is 'mq' with AMQP but no amqp.url configured - skipping AMQP output");
      return;
    }
    held->publisher = amqp::NewAmqpPublisher(config, std::move(queue));
  } else if (config.MQ == "stomp") {
    held->publisher = stomp::NewStompPublisher(config, std::move(queue));
  } else {
    return;
  }
  publish::Publisher* p = held->publisher.get();
  RegisterPublisherStop([p](std::chrono::steady_clock::time_point deadline) { p->Stop(deadline); });

  if (config.MQ == "amqp" && config.OAuthEnabled) {
    // The manager writes the token file the pool reads.
    auto ready = oauth::StartOAuthManager(common::Context(), config, oauthPausesFromEnvironment());
    if (!ready) ops::Log().Fatal("Failed to start OAuth manager: {}", ready.error());
    held->starter = std::jthread([p, signal = *ready](std::stop_token st) {
      if (!signal->Wait(st)) return;
      ops::Log().Info("OAuth: initial access token ready, starting AMQP");
      if (Status s = p->Start(); !s) ops::Log().Fatal("{}", s.error());
    });
    return;
  }
  if (Status s = p->Start(); !s) ops::Log().Fatal("{}", s.error());
}

}  // namespace

Outputs buildOutputs(const config::Config& config, ops::Logger& logger) {
  Outputs out;
  std::vector<std::unique_ptr<connectors::OutputConnector>> list;
  const std::string& kind = config.Output.Type;

  if (kind.empty() || kind == "mq" || kind == "both") {
    auto q = queue::ConfirmationQueue::Init(config.QueueDir, config.QueueMaxMessages);
    if (!q) {
      logger.Panic("{} {}", queue::ConfirmationQueue::InitFailureLabel(q.error()), q.error());
    }
    out.queue = *q;
    // From here on a fatal line saves the queue before the process ends.
    InstallSave(out.queue);
    startBusPublisher(config, out.queue, logger);
    list.push_back(connectors::NewQueueConnector(out.queue));
  }

  if (kind == "file" || kind == "both") {
    if (config.Output.Path.empty()) {
      logger.Fatal("Output type is 'file' or 'both' but no output.path configured");
    }
    auto fc = connectors::NewFileConnector(config.Output.Path, &logger);
    if (!fc) logger.Fatal("Failed to create file connector: {}", fc.error());
    RegisterOutputClose([file = fc->get(), &logger] {
      if (auto s = file->Close(); !s) logger.Error("Failed to close output connectors: {}", s.error());
    });
    list.push_back(std::move(*fc));
  }

  // Without a queue the fatal path and the stop sequence still close the
  // file output.
  if (!out.queue) InstallSave(nullptr);
  out.output = connectors::NewMultiOutputConnector(std::move(list), &logger);
  return out;
}

}  // namespace corvane::app
