// corvane-collector: receives XRootD monitoring packets and publishes one
// record per file access.
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/startup.h"
#include "config/build_info.h"
#include "ops/log.h"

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

int main(int argc, char** argv) {
  using corvane::app::CommandLine;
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

  corvane::app::Started started = corvane::app::Startup(cl.config_path);

  // Next: outputs (confirmation queue, signal watcher, bus publisher, file
  // connector, fan-out), the metrics and profiling endpoints, then the run
  // mode; the outputs are closed when it returns.
  started.logger->Warning("Run modes are not built yet; stopping after start-up");
  return 0;
}
