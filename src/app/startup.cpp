#include "app/startup.h"

#include "config/build_info.h"

namespace corvane::app {

Started Startup(const std::string& config_path) {
  auto logger = std::make_shared<ops::Logger>(ops::Level::Info, ops::StderrSink());

  // The loader logs through the process-wide logger, still at info level, so
  // its debug lines stay hidden and its warnings show.
  auto loaded = config::ReadConfigWithPathAndPrefix(config_path, "COLLECTOR");
  if (!loaded) {
    // Both kinds of stop end start-up abnormally; the text is free of secrets.
    ops::Log().Panic("{}", loaded.error().Text());
  }

  logger->SetLevel(loaded->Debug ? ops::Level::Debug : ops::Level::Warning);
  ops::SetLogger(logger);

  const config::BuildInfo& b = config::GetBuildInfo();
  ops::Log().Info("Starting corvane-collector {} commit: {} built on: {} built by: {}", b.version,
                  b.commit, b.date, b.builtBy);
  ops::Log().Info("Mode: collector (forced)");
  ops::Log().Debug("Queue directory: {}", loaded->QueueDir);
  return Started{std::move(*loaded), std::move(logger)};
}

}  // namespace corvane::app
