// corvane-collector: receives XRootD monitoring packets and publishes one
// record per file access.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/config_check.h"
#include "app/outputs.h"
#include "app/run_mode.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "config/build_info.h"
#include "ops/endpoints.h"
#include "ops/log.h"
#include "ops/signals.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "dev"
#endif
#ifndef CORVANE_COMMIT
#define CORVANE_COMMIT "none"
#endif
#ifndef CORVANE_BUILD_DATE
#define CORVANE_BUILD_DATE "unknown"
#endif
#ifndef CORVANE_BUILT_BY
#define CORVANE_BUILT_BY "unknown"
#endif

namespace {

// How long the drain after a signal may take before the process gives up on
// it; the save that follows has a limit of its own.
constexpr std::chrono::seconds kStopDeadline{10};

}  // namespace

int main(int argc, char** argv) {
  using corvane::app::CommandLine;
  namespace ops = corvane::ops;
  // Before any task exists, so that every thread inherits the mask and only
  // the watcher ever takes these signals.
  ops::BlockStopSignals();

  const std::string program = "corvane-collector";

  CommandLine cl = corvane::app::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (cl.outcome == CommandLine::Outcome::Help) {
    std::fputs(corvane::app::UsageText(program).c_str(), stderr);
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", cl.error.c_str(), corvane::app::UsageText(program).c_str());
    return 2;
  }

  corvane::config::SetBuildInfo(
      {CORVANE_VERSION, CORVANE_COMMIT, CORVANE_BUILD_DATE, CORVANE_BUILT_BY});

  if (cl.check) {
    corvane::config::LoadOptions opts;
    opts.path = cl.config_path;
    opts.prefix = "COLLECTOR";
    std::string report;
    int status = corvane::app::RunConfigCheck(opts, report);
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }

  corvane::app::Started started = corvane::app::Startup(cl.config_path);

  const corvane::config::Config& config = started.config;
  ops::Logger& logger = *started.logger;

  // Record and event ids need random bytes: a machine that cannot give
  // them stops the collector here rather than at its first conversion.
  if (corvane::Status seeded = corvane::collector::SeedUUIDGenerator(); !seeded) {
    logger.Panic("{}", seeded.error());
  }

  corvane::app::Outputs outputs = corvane::app::buildOutputs(config, logger);

  // A signal stops the source; the run mode then drains what was accepted
  // (g-stream queue, enrichment, record queue) and returns, and the stop
  // sequence below saves, so nothing taken in is lost, whatever the output
  // kind. A drain that does not finish in time is given up: the save runs
  // anyway, so the whole stop stays bounded.
  std::stop_source stop;
  auto watcher = ops::NewSignalWatcher([&stop, &logger](std::string_view name) {
    logger.Warning("Received {}; saving queued messages and exiting", name);
    stop.request_stop();
    std::thread([&logger] {
      std::this_thread::sleep_for(kStopDeadline);
      logger.Error("Shutdown did not finish within {}s; exiting without draining the pipeline",
                   kStopDeadline.count());
      corvane::app::SaveAndExit(1);
    }).detach();
  });
  if (!watcher) logger.Fatal("Failed to watch for signals: {}", watcher.error());

  if (config.Metrics) ops::StartMetrics(static_cast<int>(config.MetricsPort));
  if (config.Profile) ops::StartProfile(config.ProfileIp, static_cast<int>(config.ProfilePort));

  corvane::app::LeaveStateToProcessEnd();  // the process ends right after
  corvane::Status ran =
      corvane::app::runCollectorMode(config, *outputs.output, started.logger, stop.get_token());

  // A source that gave up early ends the run as a failure: what it
  // delivered is written by now, and the fatal path saves like the stop.
  if (!ran) logger.Fatal("Packet source stopped early: {}", ran.error());
  // The stop sequence: publishers stopped (their unconfirmed messages go
  // back into the queue), the queue closed, then the file output. Tasks that
  // live for the whole process (endpoints, janitors, the signal watcher) are
  // still running; the process ends without tearing down globals under them.
  corvane::app::SaveAndExit(0);
}
