#include "app/outputs.h"

#include <thread>

#include "bus/worker_pool.h"
#include "connectors/file_connector.h"
#include "connectors/queue_connector.h"

namespace corvane::app {

namespace {

// Starts the publisher that drains the queue into the message bus. STOMP
// publishing is not part of this build: the queue still takes every message
// and keeps it on disk until a build with it runs.
void startBusPublisher(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue,
                       ops::Logger& logger) {
  if (config.MQ == "amqp") {
    if (!config.AmqpURL || config.AmqpURL->String().empty()) {
      logger.Warning("Output type is 'mq' with AMQP but no amqp.url configured - skipping AMQP output");
      return;
    }
    if (config.OAuthEnabled) {
      // With OAuth the access token must be on disk before the pool starts;
      // until that start-up exists, the queue keeps what comes.
      logger.Warning(
          "AMQP publishing with OAuth is not included in this build; messages are kept in the queue at {}",
          config.QueueDir);
      return;
    }
    // Runs for the life of the publisher; StopAMQP ends it.
    std::thread([config, queue = std::move(queue)] { bus::StartAMQP(config, queue); }).detach();
    return;
  }
  if (config.MQ == "stomp") {
    logger.Warning(
        "STOMP publishing is not included in this build; messages are kept in the queue at {}",
        config.QueueDir);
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
    startBusPublisher(config, out.queue, logger);
    list.push_back(connectors::NewQueueConnector(out.queue));
  }

  if (kind == "file" || kind == "both") {
    if (config.Output.Path.empty()) {
      logger.Fatal("Output type is 'file' or 'both' but no output.path configured");
    }
    auto fc = connectors::NewFileConnector(config.Output.Path, &logger);
    if (!fc) logger.Fatal("Failed to create file connector: {}", fc.error());
    list.push_back(std::move(*fc));
  }

  out.output = connectors::NewMultiOutputConnector(std::move(list), &logger);
  return out;
}

}  // namespace corvane::app
