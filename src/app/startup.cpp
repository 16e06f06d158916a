#include "app/startup.h"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/defaults.h"
#include "config/build_info.h"
#include "ops/log.h"

namespace corvane::app {

namespace {

// An HTTP listener's address as an operator would type it.
std::string listenerAddress(const std::string& ip, int64_t port, std::string_view path) {
  if (ip.empty()) return fmt::format("every address, port {}, {}", port, path);
  if (ip.find(':') != std::string::npos) return fmt::format("http://[{}]:{}{}", ip, port, path);
  return fmt::format("http://{}:{}{}", ip, port, path);
}

std::string outputsLine(const config::Config& c) {
  std::string queue = c.QueueMaxMessages > 0
                          ? fmt::format("queue in {} (at most {} messages)", c.QueueDir, c.QueueMaxMessages)
                          : fmt::format("queue in {} (no bound)", c.QueueDir);
  switch (config::KindOf(c.Output)) {
    case config::OutputKind::File: return "file " + c.Output.Path;
    case config::OutputKind::Both: return fmt::format("file {} and {}", c.Output.Path, queue);
    case config::OutputKind::Queue: return queue;
  }
  return queue;
}

std::string publisherLine(const config::Config& c) {
  if (config::KindOf(c.Output) == config::OutputKind::File) return "none (file output only)";
  switch (c.Bus()) {
    case config::BusKind::AMQP:
      if (!c.AmqpURL || c.AmqpURL->String().empty()) return "none (no amqp.url; records wait in the queue)";
      return fmt::format("AMQP to {}, exchange {}, {} workers, {} delivery{}", c.AmqpURL->Redacted(),
                         c.AmqpExchange, c.AmqpPublishWorkers, c.AmqpPersistent ? "persistent" : "transient",
                         c.OAuthEnabled ? ", OAuth access tokens" : "");
    case config::BusKind::STOMP:
      if (!c.StompURL || c.StompURL->host.empty()) return "none (no stomp.url; records wait in the queue)";
      return fmt::format("STOMP to {}, topic {}, {} in flight{}", c.StompURL->Redacted(), c.StompTopic,
                         c.StompMaxInFlight, config::StompUsesTLS(*c.StompURL) ? ", TLS" : "");
    case config::BusKind::None: break;
  }
  return "none";
}

// What this run does, in a few lines an operator reads at a glance in the
// journal: where its settings came from, where records go, which addresses
// it serves and how much it runs in parallel. The input says its own line
// once its source is open.
void logSummary(const config::Config& c, const std::string& file) {
  ops::Logger& log = ops::Log();
  log.Info("Configuration file: {}", file.empty() ? "none, defaults and environment" : file);
  log.Info("Outputs: {}", outputsLine(c));
  log.Info("Publisher: {}", publisherLine(c));
  log.Info("Metrics: {}", c.Metrics ? listenerAddress(c.MetricsIp, c.MetricsPort,
                                                      "/metrics, /healthz, /readyz, /status")
                                    : "off");
  log.Info("Profiling: {}", c.Profile ? listenerAddress(c.ProfileIp, c.ProfilePort, "/debug/pprof/") : "off");
  log.Info("Parallelism: {} correlation shards, {} enrichment workers, {} g-stream workers",
           config::CorrelationShardCount(c.State.CorrelationShards), c.State.EnrichmentWorkers,
           c.State.GStreamWorkers);
  if (c.MemoryLimit > 0) {
    log.Info("Memory limit: {} bytes; listener queue {} datagrams, enrichment queue {} records, "
             "g-stream queue {} packets, state.max_entries {}",
             c.MemoryLimit, c.ListenQueueSize, c.State.EnrichmentQueueSize, c.State.GStreamQueueSize,
             c.State.MaxEntries);
  }
}

}  // namespace

Started Startup(const std::string& config_path) {
  // The loader's lines are held until the configuration says how lines are
  // written; they were enabled at info level, so its debug lines stay
  // hidden and its warnings show.
  auto logger = std::make_shared<ops::Logger>(ops::Level::Info, ops::StderrSink());
  logger->Hold();
  ops::SetLogger(logger);
  config::LoadOptions opts;
  opts.path = config_path;
  opts.prefix = "COLLECTOR";
  config::Loaded inspected = config::InspectConfig(opts);
  if (const config::Problem* stop = config::firstStop(inspected.problems)) {
    logger->Release(ops::LogFormat::Text);
    // Every problem is shown, the one that decides how start-up ends last.
    // Texts are free of secrets.
    for (const auto& p : inspected.problems) {
      if (&p != stop) ops::Log().Error("{}", p.text);
    }
    if (stop->code == config::kConfigInvalid) ops::Log().Fatal("{}", stop->text);
    ops::Log().Panic("{}", stop->text);
  }
  config::Config loaded = std::move(inspected.config);

  ops::Level level = loaded.Debug ? ops::Level::Debug : ops::Level::Warning;
  if (!loaded.LogLevel.empty()) level = *ops::ParseLevel(loaded.LogLevel);  // checked by the loader
  logger->SetLevel(level);
  logger->Release(loaded.LogFormat == "json" ? ops::LogFormat::Json : ops::LogFormat::Text);

  const config::BuildInfo& b = config::GetBuildInfo();
  ops::Log().Info("Starting corvane-collector {} commit: {} built on: {} built by: {}", b.version,
                  b.commit, b.date, b.builtBy);
  ops::Log().Info("Mode: collector (forced)");
  logSummary(loaded, inspected.file);
  ops::Log().Debug("Queue directory: {}", loaded.QueueDir);
  return Started{std::move(loaded)};
}

}  // namespace corvane::app
