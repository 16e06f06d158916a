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

// Creates the collector logger (info level, stderr), loads the configuration
// with the prefix "COLLECTOR", sets the level (debug when Debug is set, else
// warning), installs the logger process-wide and writes the banner. A
// configuration that cannot work ends the process abnormally with its message.
Started Startup(const std::string& config_path);

}  // namespace corvane::app
