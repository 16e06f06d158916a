#include "app/startup.h"

#include <memory>
#include <optional>

#include "config/build_info.h"
#include "ops/log.h"

namespace corvane::app {

Started Startup(const std::string& config_path) {
  auto logger = std::make_shared<ops::Logger>(ops::Level::Info, ops::StderrSink());

  // The loader logs through the process-wide logger, still at info level, so
  // its debug lines stay hidden and its warnings show.
  config::LoadOptions opts;
  opts.path = config_path;
  opts.prefix = "COLLECTOR";
  config::Loaded inspected = config::InspectConfig(opts);
  if (const config::Problem* stop = config::firstStop(inspected.problems)) {
    // Every problem is shown, the one that decides how start-up ends last.
    // Texts are free of secrets.
    for (const auto& p : inspected.problems) {
      if (&p != stop) ops::Log().Error("{}", p.text);
    }
    if (stop->code == config::kConfigInvalid) ops::Log().Fatal("{}", stop->text);
    ops::Log().Panic("{}", stop->text);
  }
  auto loaded = std::optional<config::Config>(std::move(inspected.config));

  logger->SetLevel(loaded->Debug ? ops::Level::Debug : ops::Level::Warning);
  ops::SetLogger(logger);

  const config::BuildInfo& b = config::GetBuildInfo();
  ops::Log().Info("Starting corvane-collector {} commit: {} built on: {} built by: {}", b.version,
                  b.commit, b.date, b.builtBy);
  ops::Log().Info("Mode: collector (forced)");
  ops::Log().Debug("Queue directory: {}", loaded->QueueDir);
  return Started{std::move(*loaded)};
}

}  // namespace corvane::app
