#include "app/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

TEST(CommandLineTest, Forms) {
  using O = CommandLine::Outcome;
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string path;
    std::string error;
  } cases[] = {
      {{}, O::Run, "", ""},
      {{"-c", "a.yaml"}, O::Run, "a.yaml", ""},
      {{"--c", "a.yaml"}, O::Run, "a.yaml", ""},
      {{"-config", "a.yaml"}, O::Run, "a.yaml", ""},
      {{"--config", "a.yaml"}, O::Run, "a.yaml", ""},
      {{"-c=a.yaml"}, O::Run, "a.yaml", ""},
      {{"--config=a=b.yaml"}, O::Run, "a=b.yaml", ""},
      {{"-c="}, O::Run, "", ""},
      // The value is taken as is, even when it looks like an option.
      {{"-c", "-x"}, O::Run, "-x", ""},
      {{"-c", "a.yaml", "--config", "b.yaml"}, O::Run, "b.yaml", ""},
      {{"-config=b.yaml", "-c", "a.yaml"}, O::Run, "a.yaml", ""},
      // Options end at the first plain argument or at "--".
      {{"-c", "a.yaml", "extra", "-c", "b.yaml"}, O::Run, "a.yaml", ""},
      {{"-c", "a.yaml", "--", "-c", "b.yaml"}, O::Run, "a.yaml", ""},
      {{"-", "-c", "b.yaml"}, O::Run, "", ""},
      {{"-h"}, O::Help, "", ""},
      {{"--help"}, O::Help, "", ""},
      {{"-c", "a.yaml", "-help"}, O::Help, "", ""},
      {{"-V"}, O::Version, "", ""},
      {{"--version"}, O::Version, "", ""},
      {{"-c", "a.yaml", "-version"}, O::Version, "a.yaml", ""},
      {{"-x"}, O::Error, "", "flag provided but not defined: -x"},
      {{"--verbose=1"}, O::Error, "", "flag provided but not defined: -verbose"},
      {{"-c"}, O::Error, "", "flag needs an argument: -c"},
      {{"--config"}, O::Error, "", "flag needs an argument: -config"},
      {{"---c", "a"}, O::Error, "", "bad flag syntax: ---c"},
      {{"-=a"}, O::Error, "", "bad flag syntax: -=a"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.outcome, c.outcome);
    if (c.outcome == O::Run) {
      EXPECT_EQ(cl.config_path, c.path);
    }
    EXPECT_EQ(cl.error, c.error);
  }
}

TEST(CommandLineTest, CheckSwitch) {
  const struct {
    std::vector<std::string> args;
    bool check;
    std::string path;
    std::string error;
  } cases[] = {
      {{"-t"}, true, "", ""},
      {{"--check", "-c", "a.yaml"}, true, "a.yaml", ""},
      {{"-c", "a.yaml", "-t=true"}, true, "a.yaml", ""},
      {{"-t", "-t=false"}, false, "", ""},
      // A switch takes no separate value: what follows is the next option.
      {{"-t", "-c=b.yaml"}, true, "b.yaml", ""},
      {{"-t=maybe"}, false, "", "invalid boolean value \"maybe\" for -t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.error, c.error);
    EXPECT_EQ(cl.outcome, c.error.empty() ? CommandLine::Outcome::Run : CommandLine::Outcome::Error);
    if (c.error.empty()) {
      EXPECT_EQ(cl.check, c.check);
      EXPECT_EQ(cl.config_path, c.path);
    }
  }
}

TEST(CommandLineTest, UsageListsEachOptionWithItsHelp) {
  EXPECT_EQ(UsageText("corvane-collector"),
            "Usage of corvane-collector:\n"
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
            "queue it cannot open, aborts instead); 2 for a command-line error.\n");
}

}  // namespace
}  // namespace corvane::app
