// Runs the built corvane-collector with chosen arguments, environment and
// working directory, and checks its exit and its standard error.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

struct Outcome {
  bool exited = false;  // normal exit, `status` holds the code
  int status = -1;
  bool signaled = false;
  std::string err;  // stdout and stderr together
};

// The binary prints the usage text the command line's own test pins down.
const std::string kUsage = corvane::app::UsageText("corvane-collector");

class CollectorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    work_ = dir_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
  }

  std::string write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }

  // A configuration that shows which file was loaded through the banner's
  // queue directory line.
  std::string marked(const std::string& name) {
    return write(dir_ / name, "debug: true\nqueue_directory: /q/" + name + "\n");
  }

  Outcome run(const std::vector<std::string>& args, const Env& extra = {}) {
    // Unless a case says otherwise, the collector replays an empty capture
    // file into a file output, so that a run that starts up ends by itself.
    std::string capture = write(dir_ / "empty.capture", "");
    Env env = {{"HOME", home_.string()},
               {"PATH", "/usr/bin:/bin"},
               {"COLLECTOR_INPUT_TYPE", "file"},
               {"COLLECTOR_INPUT_PATH", capture},
               {"COLLECTOR_OUTPUT_TYPE", "file"},
               {"COLLECTOR_OUTPUT_PATH", (dir_ / "records.jsonl").string()},
               // Off, or every run would bind the default metrics port and
               // the cases would race each other under a parallel ctest.
               {"COLLECTOR_METRICS_ENABLE", "false"}};
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv;
    std::string bin = CORVANE_COLLECTOR_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
    pid_t pid = fork();
    if (pid == 0) {
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (chdir(work_.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    Outcome r;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      r.err.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : -1;
    r.signaled = WIFSIGNALED(st);
    return r;
  }

  const corvane::testing::TempDir tmp_{"corvane-process"};
  const fs::path dir_{tmp_.Path()};
  fs::path home_, work_;
};

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The check ends with 0 or 1 where a start would panic, abort or run:
// problems of every level are listed, and nothing is started.
TEST_F(CollectorProcess, ConfigurationCheck) {
  const struct {
    std::string yaml;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"debug: false\n", 0, {"  debug = false (file)", "configuration check passed"}},
      {"mq: AMQP\n", 1,
       {"  - MQ option is not one of the allowed ones (amqp, stomp)",
        "configuration check failed: 1 problem"}},
      {"listen:\n\tport: 1\n", 1, {"configuration check failed: 1 problem"}},
      {"metrics:\n  port: 70000\nstate:\n  gstream_workers: 100000\n", 1,
       {"configuration check failed: 2 problems"}},
      {"listen:\n  ip: localhost\n", 1,
       {"listen.ip: \"localhost\" is not an IPv4 or IPv6 address (empty: every address)",
        "configuration check failed: 1 problem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string path = write(dir_ / "check.yaml", c.yaml);
    // The check binds the metrics port as a start would: run() keeps it off.
    Outcome r = run({"-t", "-c", path});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto& l : c.lines) EXPECT_TRUE(contains(r.err, l + "\n")) << l << "\n" << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "records.jsonl")) << "the check started the collector";
  }

  // A file named with -c that the loader does not read: a start runs on
  // defaults and the environment with a warning; the check fails.
  const std::string missing = (dir_ / "nonexistent.yaml").string();
  const std::string odd = write(dir_ / "check.conf", "debug: true\n");
  for (const auto& [path, why] : {std::pair{missing, "open " + missing + ": cannot read the file"},
                                  std::pair{odd, "Unsupported Config Type \"conf\" of " + odd}}) {
    SCOPED_TRACE(path);
    Outcome r = run({"-t", "-c", path});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "  - configuration file " + path + ": " + why +
                                    "; running on defaults and the environment\n"))
        << r.err;
  }
}

TEST_F(CollectorProcess, HelpAndCommandLineErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // whole output
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      // The build of a test binary carries no version: the placeholders.
      {{"-V"}, 0, "corvane-collector dev commit: none built on: unknown built by: unknown\n"},
      {{"--version", "-c", "/nonexistent.yaml"}, 0,
       "corvane-collector dev commit: none built on: unknown built by: unknown\n"},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope\n" + kUsage},
      {{"-c"}, 2, "flag needs an argument: -c\n" + kUsage},
      {{"--config"}, 2, "flag needs an argument: -config\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = run(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.out);
  }
}

TEST_F(CollectorProcess, ConfigurationFileOptions) {
  std::string a = marked("a.yaml");
  std::string b = marked("b.yaml");
  const struct {
    std::vector<std::string> args;
    std::string loaded;
  } cases[] = {
      {{"-c", a}, "a.yaml"},
      {{"--c", a}, "a.yaml"},
      {{"-config", a}, "a.yaml"},
      {{"--config", a}, "a.yaml"},
      {{"-c=" + a}, "a.yaml"},
      {{"--config=" + a}, "a.yaml"},
      {{"-c", a, "--config", b}, "b.yaml"},
      {{"-config", b, "-c=" + a}, "a.yaml"},
      {{"-c", a, "rest", "-c", b}, "a.yaml"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& s : c.args) joined += s + " ";
    SCOPED_TRACE(joined);
    Outcome r = run(c.args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "level=debug msg=\"Queue directory: /q/" + c.loaded + "\""))
        << r.err;
  }
}

TEST_F(CollectorProcess, StartUpLinesFollowTheDebugSwitch) {
  // Defaults, no file anywhere: the loader's warning, no banner.
  Outcome quiet = run({});
  ASSERT_TRUE(quiet.exited);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(contains(quiet.err,
                       "level=warning msg=\"Unable to read in config file, will check environment "
                       "for configuration: "))
      << quiet.err;
  EXPECT_FALSE(contains(quiet.err, "Starting corvane-collector"));
  EXPECT_FALSE(contains(quiet.err, "Mode: collector (forced)"));
  EXPECT_FALSE(contains(quiet.err, "level=debug"));

  // Debug from the environment: the banner, the mode and the queue directory.
  Outcome loud = run({}, {{"COLLECTOR_DEBUG", "true"}, {"COLLECTOR_QUEUE_DIRECTORY", "/q/env"}});
  ASSERT_TRUE(loud.exited);
  EXPECT_EQ(loud.status, 0);
  auto banner = loud.err.find("level=info msg=\"Starting corvane-collector ");
  auto mode = loud.err.find("level=info msg=\"Mode: collector (forced)\"");
  auto queue = loud.err.find("level=debug msg=\"Queue directory: /q/env\"");
  ASSERT_NE(banner, std::string::npos) << loud.err;
  ASSERT_NE(mode, std::string::npos);
  ASSERT_NE(queue, std::string::npos);
  EXPECT_LT(banner, mode);
  EXPECT_LT(mode, queue);
  EXPECT_TRUE(contains(loud.err, " commit: "));
  EXPECT_TRUE(contains(loud.err, " built on: "));
  EXPECT_TRUE(contains(loud.err, " built by: "));
  // The loader's own debug lines stay hidden even with Debug set.
  EXPECT_FALSE(contains(loud.err, "AMQP Exchange:"));
}

TEST_F(CollectorProcess, SearchesHomeThenWorkingDirectory) {
  if (fs::exists("/etc/xrootd-monitoring-corvane")) GTEST_SKIP() << "system config present";
  write(work_ / "config" / "config.yaml", "debug: true\nqueue_directory: /q/workcfg\n");
  Outcome r1 = run({});
  EXPECT_TRUE(contains(r1.err, "Queue directory: /q/workcfg")) << r1.err;

  write(work_ / "config.yml", "debug: true\nqueue_directory: /q/work\n");
  Outcome r2 = run({});
  EXPECT_TRUE(contains(r2.err, "Queue directory: /q/work\"")) << r2.err;

  write(home_ / ".xrootd-monitoring-corvane" / "config.json",
        "debug: true\nqueue_directory: /q/home\n");
  Outcome r3 = run({});
  EXPECT_TRUE(contains(r3.err, "Queue directory: /q/home")) << r3.err;

  // An explicitly named file without an extension is not read.
  std::string plain = write(dir_ / "plainconfig", "debug: true\nqueue_directory: /q/plain\n");
  Outcome r4 = run({"-c", plain});
  EXPECT_EQ(r4.status, 0);
  EXPECT_FALSE(contains(r4.err, "/q/plain"));
  EXPECT_TRUE(contains(r4.err, "Unable to read in config file"));
}

TEST_F(CollectorProcess, BadConfigurationStopsWithItsMessage) {
  const struct {
    std::string name;
    Env env;
    std::string message;
  } cases[] = {
      {"mq upper case", {{"COLLECTOR_MQ", "AMQP"}},
       "MQ option is not one of the allowed ones (amqp, stomp)"},
      {"amqp url port", {{"COLLECTOR_AMQP_URL", "amqp://pub:pw9Secret@broker:5x72/"}},
       "fatal error parsing AMQP URL: invalid port after host (URL not shown, it may contain "
       "credentials)"},
      {"stomp url userinfo",
       {{"COLLECTOR_MQ", "stomp"}, {"COLLECTOR_STOMP_URL", "tcp://su:pw9 Secret@broker:61613"}},
       "fatal error parsing STOMP URL: net/url: invalid userinfo (URL not shown, it may contain "
       "credentials)"},
      {"registration url",
       {{"COLLECTOR_AMQP_OAUTH_ENABLED", "true"},
        {"COLLECTOR_AMQP_OAUTH_REGISTRATION_URL", "https://id.example/reg"}},
       "amqp.oauth.registration_url doesn't end in /register, so set amqp.oauth.token_url too"},
      {"token url",
       {{"COLLECTOR_AMQP_OAUTH_ENABLED", "true"},
        {"COLLECTOR_AMQP_OAUTH_TOKEN_URL", "https://id.example/tokens"}},
       "amqp.oauth.token_url doesn't end in /token, so set amqp.oauth.registration_url too"},
      {"oauth with credentials",
       {{"COLLECTOR_AMQP_OAUTH_ENABLED", "true"},
        {"COLLECTOR_AMQP_URL", "amqp://pub:pw9Secret@broker/"}},
       "amqp.oauth.enabled is true but amqp.url contains credentials; remove them so the OAuth "
       "access token is used"},
      {"rabbitmq input under oauth",
       {{"COLLECTOR_AMQP_OAUTH_ENABLED", "true"}, {"COLLECTOR_INPUT_TYPE", "rabbitmq"},
        {"COLLECTOR_AMQP_URL", "amqp://broker/"}},
       "amqp.oauth is enabled, so the rabbitmq input can't use the OAuth publish token: put "
       "credentials in input.broker_url or set input.token_location"},
      {"input broker url",
       {{"COLLECTOR_AMQP_OAUTH_ENABLED", "true"}, {"COLLECTOR_INPUT_TYPE", "amqp"},
        {"COLLECTOR_INPUT_BROKER_URL", "amqp://in:pw9Secret@broker:q/"}},
       "fatal error parsing the input broker URL: invalid port after host (URL not shown, it may "
       "contain credentials)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run({}, c.env);
    EXPECT_FALSE(r.exited && r.status == 0) << r.err;
    EXPECT_TRUE(r.signaled || r.status != 0);
    EXPECT_TRUE(contains(r.err, "level=panic msg=\"" + c.message + "\"")) << r.err;
    EXPECT_FALSE(contains(r.err, "pw9")) << r.err;
    EXPECT_FALSE(contains(r.err, "Starting corvane-collector"));
  }
}

// A configuration that cannot do what it says ends start-up with status 1
// and a fatal line naming the key, the value or the file, before any output
// or source exists.
TEST_F(CollectorProcess, UnusableConfigurationStopsWithItsLine) {
  const std::string cfg = (dir_ / "cfg.yaml").string();
  const struct {
    std::string name;
    std::string yaml;  // written to cfg.yaml and named with -c when not empty
    Env env;
    std::string line;  // the message of the fatal line; "@" stands for cfg.yaml's path
  } cases[] = {
      {"too many g-stream workers", "", {{"COLLECTOR_STATE_GSTREAM_WORKERS", "100000"}},
       "environment variable COLLECTOR_STATE_GSTREAM_WORKERS: state.gstream_workers: 100000 is "
       "above the bound of 1024"},
      {"too many enrichment workers", "state:\n  enrichment_workers: 100000\n", {},
       "@, line 2: state.enrichment_workers: 100000 is above the bound of 1024"},
      {"metrics port out of range", "metrics:\n  port: 70000\n",
       {{"COLLECTOR_METRICS_ENABLE", "true"}},
       "@, line 2: metrics.port: 70000 is outside the accepted range 1 to 65535"},
      {"profile port out of range", "", {{"COLLECTOR_PROFILE_PORT", "70000"}},
       "environment variable COLLECTOR_PROFILE_PORT: profile.port: 70000 is outside the accepted "
       "range 1 to 65535"},
      {"capture path is a directory", "", {{"COLLECTOR_INPUT_PATH", "/tmp"}},
       "Failed to start file reader: failed to open file /tmp: is a directory"},
      {"output type that writes nowhere", "", {{"COLLECTOR_OUTPUT_TYPE", "File"}},
       "environment variable COLLECTOR_OUTPUT_TYPE: output.type: \\\"File\\\" is not one of the "
       "accepted values (mq, file, both)"},
      {"listen address with a blank after it", "", {{"COLLECTOR_LISTEN_IP", "127.0.0.1 "}},
       "environment variable COLLECTOR_LISTEN_IP: listen.ip: \\\"127.0.0.1 \\\" is not an IPv4 "
       "or IPv6 address (empty: every address)"},
      {"tab in the indentation", "input:\n\ttype: file\n", {},
       "configuration file @, line 2, column 6: does not parse: illegal map value"},
      {"scalar where a map belongs", "input: file\n", {},
       "@, line 1: input: expected a map of keys (such as input.type), found a scalar"},
      {"port as text", "listen:\n  port: \"9993x\"\n", {},
       "@, line 2: listen.port: expected a whole number, found \\\"9993x\\\""},
      {"port as a fraction", "listen:\n  port: 9993.5\n", {},
       "@, line 2: listen.port: expected a whole number, found \\\"9993.5\\\""},
      {"list where a number belongs", "state:\n  entry_ttl: [300]\n", {},
       "@, line 2: state.entry_ttl: expected a whole number, found a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    if (!c.yaml.empty()) {
      write(cfg, c.yaml);
      args = {"-c", cfg};
    }
    Outcome r = run(args, c.env);
    std::string line = c.line;
    if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, cfg);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "level=fatal msg=\"" + line + "\"")) << r.err;
    // A file that was found is never passed over with the missing-file warning.
    if (!c.yaml.empty()) {
      EXPECT_FALSE(contains(r.err, "Unable to read in config file")) << r.err;
    }
  }
}

// A capture file that cannot be read on is not a replay that ended: the run
// ends with status 1 and says which file, also when following it.
TEST_F(CollectorProcess, CaptureReadErrorEndsWithStatus1) {
  // Opens as a regular file, but reading at offset 0 (an address the
  // process never maps) fails with EIO.
  const std::string unreadable = "/proc/self/mem";
  for (const char* follow : {"false", "true"}) {
    SCOPED_TRACE(follow);
    Outcome r = run({}, {{"COLLECTOR_INPUT_PATH", unreadable},
                         {"COLLECTOR_INPUT_FOLLOW", follow}});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "level=fatal msg=\"Packet source stopped early: failed to read "
                                "capture file " + unreadable + ": Input/output error\""))
        << r.err;
  }
}

// Credentials in every URL key, the STOMP password and a bootstrap token,
// with debug on: none of them may reach standard error, whatever the outcome.
TEST_F(CollectorProcess, NoSecretInStandardError) {
  const Env secrets = {
      {"COLLECTOR_DEBUG", "true"},
      {"COLLECTOR_INPUT_BROKER_URL", "amqp://in:pw9InputSecret@broker/"},
      {"COLLECTOR_STOMP_USER", "su"},
      {"COLLECTOR_STOMP_PASSWORD", "pw9StompSecret"},
      {"COLLECTOR_STOMP_URL", "tcp://su:pw9StompUrlSecret@broker:61613/"},
      {"COLLECTOR_AMQP_OAUTH_BOOTSTRAP_TOKEN", "pw9BootstrapSecret"},
      {"COLLECTOR_AMQP_OAUTH_TOKEN_URL", "https://cl:pw9TokSecret@id.example/x/token"},
      {"COLLECTOR_AMQP_OAUTH_REGISTRATION_URL", "https://cl:pw9RegSecret@id.example/x/register"},
      {"COLLECTOR_AMQP_OAUTH_REPORT_URL", "https://cl:pw9RepSecret@id.example/x/report"},
  };
  const struct {
    std::string name;
    Env env;
  } cases[] = {
      {"amqp", {{"COLLECTOR_AMQP_URL", "amqp://pub:pw9AmqpSecret@broker/"}}},
      {"amqp bad url", {{"COLLECTOR_AMQP_URL", "amqp://pub:pw9AmqpSecret@broker:x/"}}},
      // The message-queue reader retries a broker for ever; an input URL it
      // refuses at start ends the run, and its refusal must not quote it.
      {"amqp oauth", {{"COLLECTOR_AMQP_URL", "amqp://broker/"},
                      {"COLLECTOR_AMQP_OAUTH_ENABLED", "true"},
                      {"COLLECTOR_INPUT_TYPE", "rabbitmq"},
                      {"COLLECTOR_INPUT_BROKER_URL", "amqp://in:pw9InputSecret@broker:x/"}}},
      {"amqp oauth credentials", {{"COLLECTOR_AMQP_URL", "amqp://pub:pw9AmqpSecret@broker/"},
                                  {"COLLECTOR_AMQP_OAUTH_ENABLED", "true"}}},
      {"stomp", {{"COLLECTOR_MQ", "stomp"}}},
      {"stomp bad url",
       {{"COLLECTOR_MQ", "stomp"}, {"COLLECTOR_STOMP_URL", "tcp://su:pw9StompUrlSecret/x"}}},
      {"bad mq", {{"COLLECTOR_MQ", "kafka"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = secrets;
    for (const auto& [k, v] : c.env) env[k] = v;
    Outcome r = run({}, env);
    EXPECT_FALSE(contains(r.err, "pw9")) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
