// corvane-collector: receives XRootD monitoring packets and publishes one
// record per file access.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/config_check.h"
#include "app/collector.h"
#include "app/run_mode.h"
#include "app/startup.h"
#include "config/build_info.h"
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

// The threads of this process, as the kernel lists them.
size_t threadCount() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The hooks the process tests set, and the only place that reads them: the
// OAuth flow's pauses shortened (CORVANE_TEST_OAUTH_PAUSE_DIVISOR) and a
// stall of every packet loop (CORVANE_TEST_SHARD_STALL), and the loops'
// longest pauses measured and logged at the end (CORVANE_TEST_LOOP_PAUSES=1,
// for the benchmarks). A production start sets none.
corvane::app::CollectorOptions testOptions() {
  corvane::app::CollectorOptions o;
  if (const char* v = std::getenv("CORVANE_TEST_OAUTH_PAUSE_DIVISOR"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end != v && *end == '\0' && d > 0) o.oauthPauseDivisor = d;
  }
  if (const char* v = std::getenv("CORVANE_TEST_SHARD_STALL"); v != nullptr) o.shardStall = v;
  if (const char* v = std::getenv("CORVANE_TEST_LOOP_PAUSES"); v != nullptr) o.measureLoopPauses = std::string_view(v) == "1";
  return o;
}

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
  ops::SetBuildLabels(CORVANE_VERSION, CORVANE_COMMIT);
  if (cl.outcome == CommandLine::Outcome::Version) {
    std::fputs(corvane::app::VersionText(program).c_str(), stdout);
    return 0;
  }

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

  // The process ends right after the run: its correlation state is left to
  // that end instead of being freed entry by entry.
  corvane::app::LeaveStateToProcessEnd();
  int status;
  {
    corvane::app::Collector collector(corvane::app::Startup(cl.config_path), testOptions());
    status = collector.Run();
  }
  // Every part has stopped and joined its threads by now; what is left says
  // whether one escaped its owner.
  ops::Log().Debug("Collector stopped; threads left: {}", threadCount());
  ops::Log().Flush();
  return status;
}
