#include "app/outputs.h"

#include <chrono>
#include <thread>

#include "app/shutdown.h"
#include "stomp/publisher.h"
#include "amqp/worker_pool.h"
#include "oauth/start.h"
#include "connectors/file_connector.h"
#include "connectors/queue_connector.h"

namespace corvane::app {

namespace {

// Starts the publisher that drains the queue into the message bus. A publisher registers its
// stop (RegisterPublisherStop) before it starts, so that the stop sequence
// and the fatal path stop it before the queue closes.
void startBusPublisher(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue,
                       ops::Logger& logger) {
  if (config.MQ == "amqp") {
    if (!config.AmqpURL || config.AmqpURL->String().empty()) {
      logger.Warning("Output type is 'mq' with AMQP but no amqp.url configured - skipping AMQP output");
      return;
    }
    RegisterPublisherStop([](std::chrono::steady_clock::time_point deadline) {
      amqp::StopAMQP(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    });
    if (config.OAuthEnabled) {
      // The pool starts once the OAuth manager has put a token on disk.
      oauth::StartAMQPWithOAuth(config, queue);
      return;
    }
    // Runs for the life of the publisher; StopAMQP ends it.
    std::thread([config, queue = std::move(queue)] { amqp::StartAMQP(config, queue); }).detach();
    return;
  }
  if (config.MQ == "stomp") {
    RegisterPublisherStop([](std::chrono::steady_clock::time_point deadline) { stomp::StopStomp(deadline); });
    std::thread([config, queue = std::move(queue)] { stomp::StartStomp(config, queue); }).detach();
  }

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
