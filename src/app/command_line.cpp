#include "app/command_line.h"

#include <fmt/format.h>

#include "config/build_info.h"

namespace corvane::app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first plain argument ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" terminates
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      cl.outcome = CommandLine::Outcome::Error;
      cl.error = fmt::format("bad flag syntax: {}", a);
      return cl;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      cl.outcome = CommandLine::Outcome::Help;
      return cl;
    }
    if (name == "V" || name == "version") {
      cl.outcome = CommandLine::Outcome::Version;
      return cl;
    }
    if (name == "t" || name == "check") {
      // A switch: "-t", or "-t=true" / "-t=false" as for any boolean flag.
      if (!has_value || value == "true" || value == "1") {
        cl.check = true;
      } else if (value == "false" || value == "0") {
        cl.check = false;
      } else {
        cl.outcome = CommandLine::Outcome::Error;
        cl.error = fmt::format("invalid boolean value \"{}\" for -{}", value, name);
        return cl;
      }
      continue;
    }
    if (name != "c" && name != "config") {
      cl.outcome = CommandLine::Outcome::Error;
      cl.error = fmt::format("flag provided but not defined: -{}", name);
      return cl;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        cl.outcome = CommandLine::Outcome::Error;
        cl.error = fmt::format("flag needs an argument: -{}", name);
        return cl;
      }
      value = args[++i];
    }
    cl.config_path = value;  // both options set the same path; the later wins
  }
  return cl;
}

std::string UsageText(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -c string\n"
      "    \tpath to configuration file\n"
      "  -check\n"
      "    \tcheck the configuration and exit (alias for -t)\n"
      "  -config string\n"
      "    \tpath to configuration file (alias for -c)\n"
      "  -t\n"
      "    \tcheck the configuration: show every setting and where it came from, test\n"
      "    \tfiles, directories, ports and URLs, exit 0 when it can start, else 1\n"
      "  -V\n"
      "    \tprint the version, commit and build date, and exit\n"
      "  -version\n"
      "    \tprint the version, commit and build date, and exit (alias for -V)\n"
      "\n"
      "Every configuration key can also be set in the environment as COLLECTOR_\n"
      "and the key in upper case with \".\" as \"_\" (COLLECTOR_LISTEN_PORT=9994);\n"
      "a variable that is set and not empty wins over the file.\n"
      "\n"
      "Exit status: 0 after an orderly stop (the input ended, or SIGINT or SIGTERM),\n"
      "and for -h, -V and a check that passed; 1 when a check fails or the\n"
      "collector stops on an error (a configuration it cannot use at all, or a\n"
      "queue it cannot open, aborts instead); 2 for a command-line error.\n",
      program);
}

std::string VersionText(const std::string& program) {
  const config::BuildInfo& b = config::GetBuildInfo();
  return fmt::format("{} {} commit: {} built on: {} built by: {}\n", program, b.version, b.commit, b.date,
                     b.builtBy);
}

}  // namespace corvane::app
