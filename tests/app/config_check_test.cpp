#include "app/config_check.h"
#include "testing/env_map.h"
#include "testing/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/capture_sink.h"
#include "testing/log_capture.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// A loopback socket of `type` holding a port for as long as it lives.
struct HeldPort {
  int fd = -1;
  int port = 0;
  explicit HeldPort(int type) {
    fd = ::socket(AF_INET6, type, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  }
  ~HeldPort() { ::close(fd); }
};

// A port that was free a moment ago.
int freePort(int type) { return HeldPort(type).port; }

struct Check {
  corvane::testing::TempDir tmp{"corvane-config-check"};
  fs::path dir{tmp.Path()};
  // The lines of every check run, captured at info level while it runs.
  std::shared_ptr<corvane::testing::CaptureSink> sink = std::make_shared<corvane::testing::CaptureSink>();
  std::string report;
  int status = -1;

  void run(const std::string& yaml, const Env& env = {}) {
    fs::path file = dir / "config.yaml";
    std::ofstream(file) << yaml;
    config::LoadOptions opts;
    opts.path = file.string();
    opts.prefix = "COLLECTOR";
    opts.env = corvane::testing::EnvMap(env);
    opts.hostname = "collector.example.org";
    corvane::testing::LogCapture capture(ops::Level::Info, sink);
    status = RunConfigCheck(opts, report);
  }

  // The report's list under `title`, in order.
  std::vector<std::string> list(const std::string& title) const {
    std::vector<std::string> out;
    auto at = report.find("\n" + title + ":\n");
    if (at == std::string::npos) return out;
    std::istringstream in(report.substr(at + title.size() + 3));
    std::string line;
    while (std::getline(in, line) && line.rfind("  - ", 0) == 0) out.push_back(line.substr(4));
    return out;
  }

  // A file-output configuration on free ports inside the test's directory.
  std::string base(const std::string& extra = "") const {
    return fmt::format(
        "listen:\n  ip: 127.0.0.1\n  port: {}\noutput:\n  type: file\n  path: {}/records.jsonl\n"
        "metrics:\n  port: {}\n{}",
        freePort(SOCK_DGRAM), dir.string(), freePort(SOCK_STREAM), extra);
  }
};

TEST(ConfigCheck, SettingsShowTheirSourceAndHideSecrets) {
  Check c;
  c.run(c.base("mq: stomp\nstomp:\n  user: alice\n  password: file-secret\n"
               "state:\n  dns_timeout: 0\n"),
        {{"COLLECTOR_STOMP_PASSWORD", "env-secret"},
         {"COLLECTOR_STOMP_URL", "tcp://alice:url-secret@broker.example.org:61613"},
         {"COLLECTOR_DEBUG", "true"}});
  EXPECT_EQ(c.status, 0) << c.report;
  for (const char* line : {
           "  listen.ip = 127.0.0.1 (file)\n",
           "  debug = true (environment COLLECTOR_DEBUG)\n",
           "  stomp.user = alice (file)\n",
           "  stomp.password = xxxxx (environment COLLECTOR_STOMP_PASSWORD)\n",
           "  stomp.url = tcp://alice:xxxxx@broker.example.org:61613 (environment COLLECTOR_STOMP_URL)\n",
           "  stomp.topic = xrootd.corvane (default)\n",
           // Read as 0, run with the default the loader puts in its place.
           "  state.dns_timeout = 0 (file; used: 2)\n",
       }) {
    EXPECT_NE(c.report.find(line), std::string::npos) << line << c.report;
  }
  for (const char* secret : {"file-secret", "env-secret", "url-secret"}) {
    EXPECT_EQ(c.report.find(secret), std::string::npos) << secret;
    EXPECT_EQ(c.sink->Text().find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(c.report.ends_with("configuration check passed\n")) << c.report;
}

TEST(ConfigCheck, EveryProblemIsListed) {
  HeldPort udp(SOCK_DGRAM);
  HeldPort metrics(SOCK_STREAM);
  Check c;
  fs::create_directories(c.dir / "spool");
  std::ofstream(c.dir / "a-file") << "x";
  const struct {
    std::string yaml;
    std::vector<std::string> problems;  // a piece of each listed problem, in order
    std::vector<std::string> warnings;
  } cases[] = {
      // Ports taken, an output directory that is not there, and a bad value
      // the loader reports, all in one run.
      {fmt::format("listen:\n  port: {}\nmetrics:\n  port: {}\noutput:\n  type: file\n"
                   "  path: {}/missing/records.jsonl\nstate:\n  gstream_workers: 100000\n",
                   udp.port, metrics.port, c.dir.string()),
       {"state.gstream_workers", "listen.port: failed to listen on UDP",
        fmt::format("output.path: the directory {}/missing of", c.dir.string()),
        fmt::format("metrics.port: listen tcp :{}: bind:", metrics.port)},
       {}},
      // A capture file that is not there; the durable queue under a file;
      // a broker that is not named publishes nothing.
      {fmt::format("input:\n  type: file\n  path: {0}/nothing.jsonl\noutput:\n  type: mq\n"
                   "queue_directory: {0}/a-file/queue\nmetrics:\n  enable: false\n",
                   c.dir.string()),
       {fmt::format("input.path: {}/nothing.jsonl does not exist", c.dir.string()),
        fmt::format("queue_directory: {0}/a-file/queue cannot be created: {0}/a-file is not a directory",
                    c.dir.string()),
        fmt::format("queue_directory: {0}/a-file/queue-inflight cannot be created", c.dir.string())},
       {"amqp.url: none given, so nothing is published"}},
      // OAuth: endpoints that are not HTTP, a bootstrap token file that is
      // not there, state under a file; a broker URL that is not AMQP.
      {fmt::format("input:\n  type: file\n  path: {0}/a-file\noutput:\n  type: mq\n"
                   "queue_directory: {0}/spool/queue\nmetrics:\n  enable: false\n"
                   "amqp:\n  url: http://broker.example.org/\n  token_location: {0}/spool/token\n"
                   "  oauth:\n    enabled: true\n    token_url: ftp://auth.example.org/token\n"
                   "    bootstrap_token_file: {0}/no-token\n    state_file: {0}/a-file/reg.json\n"
                   "    private_key_file: {0}/spool/oauth/key.pem\n",
                   c.dir.string()),
       {"amqp.url: scheme \"http\" is not one of amqp, amqps",
        "amqp.oauth.token_url: scheme \"ftp\"", "amqp.oauth.registration_url: scheme \"ftp\"",
        "amqp.oauth.report_url: scheme \"ftp\"",
        fmt::format("amqp.oauth.state_file: {0}/a-file/reg.json cannot be created: {0}/a-file is not a directory",
                    c.dir.string()),
        fmt::format("amqp.oauth.bootstrap_token_file: {}/no-token does not exist", c.dir.string())},
       {}},
      // A listen address whose IPv6 zone names no interface: the address's
      // problem, not the port's.
      {"listen:\n  ip: \"fe80::1%nosuchif\"\n  port: 9\noutput:\n  type: file\n  path: " +
           c.dir.string() + "/r.jsonl\nmetrics:\n  enable: false\n",
       {"listen.ip: listen udp [fe80::1%nosuchif]:9: no network interface \"nosuchif\" for its zone"},
       {}},
      // Listen addresses that are none: each listed once, as the value at
      // fault, and never probed as every address.
      {"listen:\n  ip: localhost\n  port: 9\nprofile:\n  enable: true\n  ip: \"127.0.0.1%lo\"\n"
       "output:\n  type: file\n  path: " + c.dir.string() + "/r.jsonl\nmetrics:\n  enable: false\n",
       {"line 2: listen.ip: \"localhost\" is not an IPv4 or IPv6 address (empty: every address)",
        "line 6: profile.ip: \"127.0.0.1%lo\" has a zone, which only a link-local IPv6 address"},
       {}},
      // A blank after the address is not trimmed away; a zoned link-local
      // profiling address is probed on its interface, not as every address.
      {fmt::format("listen:\n  ip: \"127.0.0.1 \"\n  port: 9\nprofile:\n  enable: true\n"
                   "  ip: \"fe80::1%lo\"\n  port: {}\noutput:\n  type: file\n  path: {}/r.jsonl\n"
                   "metrics:\n  enable: false\n",
                   freePort(SOCK_STREAM), c.dir.string()),
       {"listen.ip: \"127.0.0.1 \" is not an IPv4 or IPv6 address",
        "profile.port: listen tcp [fe80::1%lo]:"},
       {}},
      // The message-queue input's broker named by an address that is none.
      {"input:\n  type: rabbitmq\n  broker_url: amqp://u:p@256.1.1.1/\noutput:\n  type: file\n"
       "  path: " + c.dir.string() + "/r.jsonl\nmetrics:\n  enable: false\n",
       {"input.broker_url: host \"256.1.1.1\" is not an IPv4 address in dotted decimal"},
       {}},
      // Every node of a cluster is checked: a failover URL that is not AMQP,
      // for the publishers and for the input.
      {fmt::format("input:\n  type: rabbitmq\n  broker_url: amqp://u:p@127.0.0.1/\n"
                   "  failover_urls: [amqp://127.0.0.2/, \"https://127.0.0.3/\"]\n"
                   "output:\n  type: both\n  path: {0}/records.jsonl\nqueue_directory: {0}/spool/q\n"
                   "metrics:\n  enable: false\namqp:\n  url: amqp://u:p@broker.example.org/\n"
                   "  failover_urls: [amqp://b.example.org/, \"stomp://c.example.org/\"]\n",
                   c.dir.string()),
       {"input.failover_urls: scheme \"https\" is not one of amqp, amqps",
        "amqp.failover_urls: scheme \"stomp\" is not one of amqp, amqps"},
       {}},
      // STOMP: a certificate without its key.
      {fmt::format("output:\n  type: both\n  path: {0}/records.jsonl\nqueue_directory: {0}/spool/q\n"
                   "metrics:\n  enable: false\nlisten:\n  ip: 127.0.0.1\n  port: {1}\nmq: stomp\n"
                   "stomp:\n  url: tcp://broker.example.org:61613\n  cert: {0}/a-file\n",
                   c.dir.string(), freePort(SOCK_DGRAM)),
       {"stomp.cert, stomp.certkey: a client certificate needs both"},
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.yaml);
    c.report.clear();
    c.run(k.yaml);
    EXPECT_EQ(c.status, 1) << c.report;
    auto problems = c.list("problems");
    ASSERT_EQ(problems.size(), k.problems.size()) << c.report;
    for (size_t i = 0; i < problems.size(); ++i) {
      EXPECT_NE(problems[i].find(k.problems[i]), std::string::npos) << problems[i] << "\nwanted " << k.problems[i];
    }
    auto warnings = c.list("warnings");
    ASSERT_EQ(warnings.size(), k.warnings.size()) << c.report;
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_NE(warnings[i].find(k.warnings[i]), std::string::npos) << warnings[i];
    }
    EXPECT_TRUE(c.report.ends_with(fmt::format("configuration check failed: {} problem{}\n",
                                               k.problems.size(), k.problems.size() == 1 ? "" : "s")))
        << c.report;
  }
}

}  // namespace
}  // namespace corvane::app
