// The configuration check (corvane-collector -t): loads the configuration as
// a start would, shows every setting with where it came from, and tests what
// can be tested without starting: files and directories the run will read or
// write, the ports it will bind, the URLs it will dial.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace corvane::app {

struct CheckResult {
  std::vector<std::string> problems;  // each one stops a start or breaks a part of the run
  std::vector<std::string> warnings;  // a start works, but probably not as meant
};

// What the environment says about a loaded configuration: files,
// directories, ports and URLs. The configuration itself is not re-checked.
CheckResult checkEnvironment(const config::Config& cfg);

// The whole check: loads with `opts`, writes the report (settings, then
// every problem and warning) to `out`, and returns the exit status, 0 when
// the configuration can start and 1 otherwise. Secrets show as "xxxxx".
int RunConfigCheck(const config::LoadOptions& opts, std::string& out);

}  // namespace corvane::app
