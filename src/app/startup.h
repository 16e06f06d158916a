// Start-up of the collector up to the banner: logger, configuration, levels.
// Output assembly and the run mode build on what this returns.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "ops/log.h"

namespace corvane::app {

struct Started {
  config::Config config;
  std::shared_ptr<ops::Logger> logger;  // the collector logger, installed process-wide
};

// Creates the collector logger (info level, stderr), loads the configuration
// with the prefix "COLLECTOR", sets the level (debug when Debug is set, else
// warning), installs the logger and writes the banner. A configuration that
// cannot work ends the process abnormally with its message.
Started Startup(const std::string& config_path);

}  // namespace corvane::app
