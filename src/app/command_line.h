// The collector's command line: "-c"/"-config" (one or two dashes, value as
// the next argument or after "="), the path of the configuration file,
// "-t"/"-check", which checks the configuration instead of running, and
// "-V"/"-version", which prints the build and exits.
#pragma once

#include <string>
#include <vector>

namespace corvane::app {

struct CommandLine {
  enum class Outcome { Run, Help, Version, Error };
  Outcome outcome = Outcome::Run;
  std::string config_path;  // empty: the loader searches its standard places
  bool check = false;       // check the configuration and exit
  std::string error;        // set when outcome is Error
};

// Parses the arguments after the program name. Parsing stops at the first
// argument that is not an option (or after "--"); the rest is ignored.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// Each option with its help text, then how the environment sets keys and
// what the exit statuses mean, as printed for -h and after an error.
std::string UsageText(const std::string& program);

// "corvane-collector 1.2.0 commit: abc1234 built on: 2027-01-04T00:00:00Z
// built by: make package", one line, for -V.
std::string VersionText(const std::string& program);

}  // namespace corvane::app
