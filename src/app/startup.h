// Start-up of the collector up to the banner: logger, configuration, levels.
// Output assembly and the run mode build on what this returns.
#pragma once

#include <string>

#include "config/config.h"

namespace corvane::app {

// What start-up hands the collector. The configured logger is installed by
// then: every part reaches it through ops::Log().
struct Started {
  config::Config config;
};

// Creates the collector logger (stderr), installs it process-wide, loads the
// configuration with the prefix "COLLECTOR", sets the level (log.level, else
// debug when Debug is set, else warning) and the line format (log.format),
// and writes the banner and a summary of the run at info level. A
// configuration that cannot work ends the process abnormally with its message.
Started Startup(const std::string& config_path);

}  // namespace corvane::app
