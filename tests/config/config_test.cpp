#include "testing/capture_sink.h"
#include "common/text.h"
#include "config/config.h"
#include "config/known_keys.h"
#include "testing/env_map.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

using corvane::testing::CaptureSink;
using corvane::testing::LogCapture;

// One load in a private directory, with its own environment and log: the
// lines of its loads, captured at trace level while each load runs.
struct Loader {
  corvane::testing::TempDir tmp{"corvane-config"};
  fs::path dir{tmp.Path()};
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();

  fs::path write(const std::string& rel, const std::string& content) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }

  Result<Config> load(const std::string& yaml, const Env& env = {},
                      const std::string& prefix = "COLLECTOR") {
    std::string path;
    if (!yaml.empty()) path = write("cfg.yaml", yaml).string();
    return loadWith(path, env, prefix, {(dir / "empty").string()});
  }

  Result<Config> loadWith(const std::string& path, const Env& env, const std::string& prefix,
                          Strings dirs) {
    LoadOptions o;
    o.path = path;
    o.prefix = prefix;
    o.search_dirs = std::move(dirs);
    o.env = corvane::testing::EnvMap(env);
    o.hostname = "node1.example.org";
    LogCapture capture(ops::Level::Trace, sink);
    return LoadConfig(o);
  }

  // Lines at `level` with the message text only.
  Strings messages(const std::string& level) const {
    Strings out;
    for (const auto& l : sink->Lines()) {
      std::string tag = "level=" + level + " msg=\"";
      auto p = l.find(tag);
      if (p == std::string::npos) continue;
      std::string m = l.substr(p + tag.size());
      m = m.substr(0, m.rfind('"'));
      std::string un;
      for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '\\' && i + 1 < m.size()) ++i;
        un.push_back(m[i]);
      }
      out.push_back(un);
    }
    return out;
  }
};

TEST(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  Loader l;
  auto r = l.load("");
  ASSERT_TRUE(r) << r.error().Text();
  const Config& c = *r;
  EXPECT_EQ(c.Input.Type, "udp");
  EXPECT_EQ(c.Input.Host, "");
  EXPECT_EQ(c.Input.Port, 0);
  EXPECT_EQ(c.Input.BufferSize, 65536);
  EXPECT_EQ(c.Input.BrokerURL, "");
  EXPECT_EQ(c.Input.Topic, "");
  EXPECT_EQ(c.Input.Queue, "");
  EXPECT_EQ(c.Input.Subscription, "");
  EXPECT_TRUE(c.Input.Base64Encoded);
  EXPECT_EQ(c.Input.Path, "");
  EXPECT_FALSE(c.Input.Follow);
  EXPECT_EQ(c.Input.TokenLocation, "/etc/xrootd-monitoring-corvane/token");
  // The state defaults that the correlator and the g-stream workers fill in
  // too are in one table: tests/app/defaults_test.cpp.
  EXPECT_EQ(c.State.MaxEntries, 0);
  EXPECT_FALSE(c.State.EnableDNSEnrichment);
  EXPECT_EQ(c.State.CorrelationShards, 0);
  EXPECT_EQ(c.Output.Type, "mq");
  EXPECT_EQ(c.Output.Path, "");
  EXPECT_EQ(c.Mode, "collector");
  EXPECT_EQ(c.MQ, "amqp");
  ASSERT_TRUE(c.AmqpURL.has_value());
  EXPECT_EQ(c.AmqpURL->String(), "");
  EXPECT_EQ(c.AmqpExchange, "corvaned-xrd");
  EXPECT_EQ(c.AmqpExchangeCache, "xrd-cache-events");
  EXPECT_EQ(c.AmqpExchangeTCP, "xrd-tcp-events");
  EXPECT_EQ(c.AmqpExchangeTPC, "xrd-tpc-events");
  EXPECT_EQ(c.AmqpExchangeWLCG, "xrd-wlcg-events");
  EXPECT_EQ(c.AmqpExchangeWLCGCache, "xrd-wlcg-cache-events");
  EXPECT_EQ(c.AmqpExchangeWLCGTPC, "xrd-wlcg-tpc-events");
  EXPECT_EQ(c.AmqpToken, "/etc/xrootd-monitoring-corvane/token");
  EXPECT_EQ(c.AmqpPublishWorkers, 10);
  EXPECT_EQ(c.AmqpConfirmWindow, 4096);
  EXPECT_FALSE(c.OAuthEnabled);
  EXPECT_EQ(c.ListenPort, 9993);
  EXPECT_EQ(c.ListenIp, "");
  EXPECT_EQ(c.ListenReceiveBuffer, 4194304);
  EXPECT_EQ(c.ListenQueueSize, 262144);
  EXPECT_EQ(c.DestUdp, Strings{});
  EXPECT_FALSE(c.Debug);
  EXPECT_TRUE(c.Verify);
  EXPECT_FALSE(c.StompURL.has_value());
  EXPECT_EQ(c.StompTopic, "");
  EXPECT_TRUE(c.Metrics);
  EXPECT_EQ(c.MetricsPort, 8000);
  EXPECT_EQ(c.MetricsIp, "");
  EXPECT_FALSE(c.Profile);
  EXPECT_EQ(c.ProfilePort, 3030);
  EXPECT_EQ(c.ProfileIp, "127.0.0.1");
  EXPECT_EQ(c.WLCG.Producer, "cms");
  EXPECT_EQ(c.WLCG.Type, "aaa-ng");
  EXPECT_EQ(c.WLCG.GStreamProducer, "viv-ivovuz-odave");
  EXPECT_EQ(c.QueueDir, "/var/spool/xrootd-monitoring-corvane/queue");
  EXPECT_EQ(c.QueueMaxMessages, 0);
  EXPECT_EQ(c.IpMapAll, "");
  EXPECT_TRUE(c.IpMap.empty());
  EXPECT_TRUE(c.Filter.DropPathPrefixes.empty());
  EXPECT_TRUE(c.Filter.DropVOs.empty());
  EXPECT_EQ(c.OAuthTokenURL, "");
  EXPECT_EQ(c.OAuthReportInterval, 0);

  Strings warnings = l.messages("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind(
                "Unable to read in config file, will check environment for configuration: ", 0),
            0u);
}

// One key at a time through file and environment: precedence, clamps, case,
// nesting and list splitting.
TEST(ConfigTest, KeysFromFileAndEnvironment) {
  struct Case {
    std::string name;
    std::string yaml;
    Env env;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"env zero timeout is clamped", "", {{"COLLECTOR_STATE_DNS_TIMEOUT", "0"}},
       [](const Config& c) { EXPECT_EQ(c.State.DNSTimeout, 2); }},
      {"empty env var is unset: file applies", "state:\n  dns_timeout: 7\n",
       {{"COLLECTOR_STATE_DNS_TIMEOUT", ""}},
       [](const Config& c) { EXPECT_EQ(c.State.DNSTimeout, 7); }},
      {"empty env var is unset: default applies", "", {{"COLLECTOR_STATE_DNS_TIMEOUT", ""}},
       [](const Config& c) { EXPECT_EQ(c.State.DNSTimeout, 2); }},
      {"env beats file", "state:\n  dns_timeout: 7\nlisten:\n  port: 1000\n",
       {{"COLLECTOR_STATE_DNS_TIMEOUT", "9"}},
       [](const Config& c) {
         EXPECT_EQ(c.State.DNSTimeout, 9);
         EXPECT_EQ(c.ListenPort, 1000);
       }},
      {"state clamps below 1",
       "state:\n  dns_cache_ttl: 0\n  dns_timeout: -1\n  enrichment_workers: 0\n"
       "  enrichment_queue_size: -3\n  gstream_workers: 0\n  gstream_queue_size: 0\n"
       "  entry_ttl: -1\n  max_entries: -5\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.State.DNSCacheTTL, 3600);
         EXPECT_EQ(c.State.DNSTimeout, 2);
         EXPECT_EQ(c.State.EnrichmentWorkers, 5);
         EXPECT_EQ(c.State.EnrichmentQueueSize, 1000000);
         EXPECT_EQ(c.State.GStreamWorkers, 4);
         EXPECT_EQ(c.State.GStreamQueueSize, 20000);
         EXPECT_EQ(c.State.EntryTTL, -1);  // not clamped
         EXPECT_EQ(c.State.MaxEntries, -5);
       }},
      {"listen buffer and queue: negative buffer is the kernel default, queue below 1 the default",
       "listen:\n  receive_buffer: -1\n  queue_size: 0\n", {},
       [](const Config& c) {
         EXPECT_EQ(c.ListenReceiveBuffer, 0);
         EXPECT_EQ(c.ListenQueueSize, 262144);
       }},
      {"correlation shards: a count, or below 1 for the machine's choice",
       "state:\n  correlation_shards: 6\n", {{"COLLECTOR_STATE_CORRELATION_SHARDS", "-2"}},
       [](const Config& c) { EXPECT_EQ(c.State.CorrelationShards, 0); }},
      {"status page: defaults", "", {},
       [](const Config& c) {
         EXPECT_EQ(c.StatusPage.MaxServers, 10000);
         EXPECT_EQ(c.StatusPage.StaleAfter, 60);
         EXPECT_FALSE(c.StatusPage.PerServerMetrics);
       }},
      {"status page from the file and the environment",
       "status:\n  max_servers: 1\n  stale_after: 5\n", {{"COLLECTOR_STATUS_PER_SERVER_METRICS", "true"}},
       [](const Config& c) {
         EXPECT_EQ(c.StatusPage.MaxServers, 1);
         EXPECT_EQ(c.StatusPage.StaleAfter, 5);
         EXPECT_TRUE(c.StatusPage.PerServerMetrics);
       }},
      {"correlation shards from the file", "state:\n  correlation_shards: 6\n", {},
       [](const Config& c) { EXPECT_EQ(c.State.CorrelationShards, 6); }},
      {"listen buffer, queue and sockets from the environment", "listen:\n  sockets: 2\n",
       {{"COLLECTOR_LISTEN_RECEIVE_BUFFER", "8388608"}, {"COLLECTOR_LISTEN_QUEUE_SIZE", "1000"},
        {"COLLECTOR_LISTEN_SOCKETS", "6"}},
       [](const Config& c) {
         EXPECT_EQ(c.ListenReceiveBuffer, 8388608);
         EXPECT_EQ(c.ListenQueueSize, 1000);
         EXPECT_EQ(c.ListenSockets, 6);
       }},
      {"memory_limit lowers the queues and bounds the state", "memory_limit: 1073741824\nstate:\n  correlation_shards: 1\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.MemoryLimit, 1073741824);
         EXPECT_EQ(c.ListenQueueSize, 149094);
         EXPECT_EQ(c.State.EnrichmentQueueSize, 117964);
         EXPECT_EQ(c.State.GStreamQueueSize, 20000);
         EXPECT_EQ(c.State.MaxEntries, 314572);
       }},
      {"memory_limit 0 changes nothing", "", {{"COLLECTOR_MEMORY_LIMIT", "0"}},
       [](const Config& c) {
         EXPECT_EQ(c.MemoryLimit, 0);
         EXPECT_EQ(c.ListenQueueSize, 262144);
         EXPECT_EQ(c.State.EnrichmentQueueSize, 1000000);
         EXPECT_EQ(c.State.MaxEntries, 0);
       }},
      {"listen sockets: a count, or below 1 for the machine's choice", "listen:\n  sockets: -1\n",
       {}, [](const Config& c) { EXPECT_EQ(c.ListenSockets, 0); }},
      {"state values at 1 are kept",
       "state:\n  dns_cache_ttl: 1\n  dns_timeout: 1\n  enrichment_workers: 1\n"
       "  enrichment_queue_size: 1\n  gstream_workers: 1\n  gstream_queue_size: 1\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.State.DNSCacheTTL, 1);
         EXPECT_EQ(c.State.DNSTimeout, 1);
         EXPECT_EQ(c.State.EnrichmentWorkers, 1);
         EXPECT_EQ(c.State.EnrichmentQueueSize, 1);
         EXPECT_EQ(c.State.GStreamWorkers, 1);
         EXPECT_EQ(c.State.GStreamQueueSize, 1);
       }},
      {"file keys ignore case", "State:\n  DNS_Timeout: 7\nAMQP:\n  Exchange: ex1\nDEBUG: true\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.State.DNSTimeout, 7);
         EXPECT_EQ(c.AmqpExchange, "ex1");
         EXPECT_TRUE(c.Debug);
       }},
      {"dotted key written flat", "state.dns_timeout: 8\noutput.type: file\n", {},
       [](const Config& c) {
         EXPECT_EQ(c.State.DNSTimeout, 8);
         EXPECT_EQ(c.Output.Type, "file");
       }},
      {"lists from env split at white space", "",
       {{"COLLECTOR_WLCG_VOS", " cms  atlas\tlhcb "},
        {"COLLECTOR_FILTER_DROP_VOS", "dteam"},
        {"COLLECTOR_OUTPUTS_DESTINATIONS", "a:1 b:2"}},
       [](const Config& c) {
         EXPECT_EQ(c.WLCG.VOs, (Strings{"cms", "atlas", "lhcb"}));
         EXPECT_EQ(c.Filter.DropVOs, Strings{"dteam"});
         EXPECT_EQ(c.DestUdp, (Strings{"a:1", "b:2"}));
       }},
      {"lists from file",
       "wlcg:\n  vos: [atlas]\n  path_prefixes: [/a, /b]\nfilter:\n  drop_path_prefixes: /x /y\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.WLCG.VOs, Strings{"atlas"});
         EXPECT_EQ(c.WLCG.PathPrefixes, (Strings{"/a", "/b"}));
         EXPECT_EQ(c.Filter.DropPathPrefixes, (Strings{"/x", "/y"}));
       }},
      {"queue fills an empty topic", "input:\n  queue: q1\n", {},
       [](const Config& c) {
         EXPECT_EQ(c.Input.Topic, "q1");
         EXPECT_EQ(c.Input.Queue, "q1");
       }},
      {"queue leaves a given topic", "input:\n  queue: q1\n  topic: t1\n", {},
       [](const Config& c) { EXPECT_EQ(c.Input.Topic, "t1"); }},
      {"map entries, all included", "map:\n  all: 10.0.0.1\n  Host-A: 10.0.0.2\n", {},
       [](const Config& c) {
         EXPECT_EQ(c.IpMapAll, "10.0.0.1");
         EXPECT_EQ(c.IpMap, (std::map<std::string, std::string>{{"all", "10.0.0.1"},
                                                                {"host-a", "10.0.0.2"}}));
       }},
      {"bools and ints from env", "",
       {{"COLLECTOR_DEBUG", "true"}, {"COLLECTOR_METRICS_ENABLE", "false"},
        {"COLLECTOR_METRICS_PORT", "9100"}, {"COLLECTOR_INPUT_FOLLOW", "1"},
        {"COLLECTOR_QUEUE_MAX_MESSAGES", "-1"}},
       [](const Config& c) {
         EXPECT_TRUE(c.Debug);
         EXPECT_FALSE(c.Metrics);
         EXPECT_EQ(c.MetricsPort, 9100);
         EXPECT_TRUE(c.Input.Follow);
         EXPECT_EQ(c.QueueMaxMessages, -1);
       }},
      {"explicit input token location", "input:\n  token_location: /run/in.tok\n", {},
       [](const Config& c) { EXPECT_EQ(c.Input.TokenLocation, "/run/in.tok"); }},
      {"stomp mode reads no AMQP keys",
       "mq: stomp\namqp:\n  url: amqp://h/\n  exchange: ex\nstomp:\n  user: su\n  "
       "url: tcp://h:61613\n",
       {},
       [](const Config& c) {
         EXPECT_FALSE(c.AmqpURL.has_value());
         EXPECT_EQ(c.AmqpToken, "");
         EXPECT_EQ(c.AmqpExchange, "");
         EXPECT_EQ(c.Input.TokenLocation, "");
         EXPECT_EQ(c.StompUser, "su");
         ASSERT_TRUE(c.StompURL.has_value());
         EXPECT_EQ(c.StompURL->HostPort(), "h:61613");
         EXPECT_EQ(c.StompTopic, "xrootd.corvane");
       }},
      {"oauth defaults", "amqp:\n  oauth:\n    enabled: true\n", {},
       [](const Config& c) {
         EXPECT_TRUE(c.OAuthEnabled);
         EXPECT_EQ(c.AmqpToken, "/var/lib/xrootd-monitoring-corvane/token");
         EXPECT_EQ(c.Input.TokenLocation, "");
         EXPECT_EQ(c.OAuthTokenURL, DefaultOAuthTokenURL());
         EXPECT_EQ(c.OAuthRegistrationURL, DefaultOAuthRegistrationURL());
         EXPECT_EQ(c.OAuthPrivateKeyFile, "/var/lib/xrootd-monitoring-corvane/oauth/private.pem");
         EXPECT_EQ(c.OAuthStateFile, "/var/lib/xrootd-monitoring-corvane/oauth/registration.json");
         EXPECT_EQ(c.OAuthClientName, "corvane@node1.example.org");
         EXPECT_TRUE(c.OAuthScopes.empty());
         EXPECT_TRUE(c.OAuthReportHealth);
         EXPECT_EQ(c.OAuthReportInterval, 60);
         EXPECT_EQ(c.QueueMaxMessages, 1000000);
       }},
      {"oauth bootstrap token trimmed, scopes split", "",
       {{"COLLECTOR_AMQP_OAUTH_ENABLED", "true"},
        {"COLLECTOR_AMQP_OAUTH_BOOTSTRAP_TOKEN", "  tok123 \n"},
        {"COLLECTOR_AMQP_OAUTH_BOOTSTRAP_TOKEN_FILE", "/run/boot"},
        {"COLLECTOR_AMQP_OAUTH_SCOPES", "a:write b:read"}},
       [](const Config& c) {
         EXPECT_EQ(c.OAuthBootstrapToken, "tok123");
         EXPECT_EQ(c.OAuthBootstrapTokenFile, "/run/boot");
         EXPECT_EQ(c.OAuthScopes, (Strings{"a:write", "b:read"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    auto r = l.load(c.yaml, c.env);
    ASSERT_TRUE(r) << r.error().Text();
    c.check(*r);
  }
}

TEST(ConfigTest, PrefixDecidesModeAndVariableNames) {
  const struct {
    std::string prefix;
    std::string var;
    std::string mode;
  } cases[] = {
      {"COLLECTOR", "COLLECTOR_LISTEN_PORT", "collector"},
      {"CORVANE", "CORVANE_LISTEN_PORT", "corvane"},
      {"", "LISTEN_PORT", "unknown"},
      {"other", "OTHER_LISTEN_PORT", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Loader l;
    auto r = l.load("", {{c.var, "1234"}, {"WRONG_LISTEN_PORT", "1"}}, c.prefix);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Mode, c.mode);
    EXPECT_EQ(r->ListenPort, 1234);
  }
}

// Corrected values and the one warning each produces.
TEST(ConfigTest, CorrectionsWarn) {
  const struct {
    std::string name;
    std::string yaml;
    std::function<void(const Config&)> check;
    Strings warnings;
  } cases[] = {
      {"confirm window -5", "amqp:\n  confirm_window: -5\n",
       [](const Config& c) { EXPECT_EQ(c.AmqpConfirmWindow, 4096); },
       {"amqp.confirm_window must be at least 1; using 4096"}},
      {"confirm window 1", "amqp:\n  confirm_window: 1\n",
       [](const Config& c) { EXPECT_EQ(c.AmqpConfirmWindow, 1); }, {}},
      {"publish workers 0", "amqp:\n  publish_workers: 0\n",
       [](const Config& c) { EXPECT_EQ(c.AmqpPublishWorkers, 1); },
       {"amqp.publish_workers must be at least 1; using 1"}},
      {"publish workers 1", "amqp:\n  publish_workers: 1\n",
       [](const Config& c) { EXPECT_EQ(c.AmqpPublishWorkers, 1); }, {}},
      {"report interval 5", "amqp:\n  oauth:\n    enabled: true\n    report_interval: 5\n",
       [](const Config& c) { EXPECT_EQ(c.OAuthReportInterval, 60); },
       {"amqp.oauth.report_interval must be 10 to 3600 seconds; using 60"}},
      {"report interval 3601", "amqp:\n  oauth:\n    enabled: true\n    report_interval: 3601\n",
       [](const Config& c) { EXPECT_EQ(c.OAuthReportInterval, 60); },
       {"amqp.oauth.report_interval must be 10 to 3600 seconds; using 60"}},
      {"report interval 10", "amqp:\n  oauth:\n    enabled: true\n    report_interval: 10\n",
       [](const Config& c) { EXPECT_EQ(c.OAuthReportInterval, 10); }, {}},
      {"report interval 3600", "amqp:\n  oauth:\n    enabled: true\n    report_interval: 3600\n",
       [](const Config& c) { EXPECT_EQ(c.OAuthReportInterval, 3600); }, {}},
      {"old token path under oauth",
       "amqp:\n  token_location: /etc/xrootd-monitoring-corvane/token\n  oauth:\n    enabled: "
       "true\n",
       [](const Config& c) { EXPECT_EQ(c.AmqpToken, "/var/lib/xrootd-monitoring-corvane/token"); },
       {"amqp.oauth: ignoring token_location /etc/xrootd-monitoring-corvane/token (the corvane "
        "can't write there); using /var/lib/xrootd-monitoring-corvane/token - remove "
        "token_location from the config to silence this"}},
      {"health reports without a url",
       "amqp:\n  oauth:\n    enabled: true\n    token_url: https://a.example/tok\n"
       "    registration_url: https://a.example/register\n",
       [](const Config& c) {
         EXPECT_FALSE(c.OAuthReportHealth);
         EXPECT_EQ(c.OAuthReportURL, "");
       },
       {"amqp.oauth: health reports are off: no report_url, and token_url https://a.example/tok "
        "doesn't end in /token to derive one from"}},
      {"health reports switched off need no url",
       "amqp:\n  oauth:\n    enabled: true\n    report_health: false\n    token_url: "
       "https://a.example/tok\n    registration_url: https://a.example/register\n",
       [](const Config& c) { EXPECT_FALSE(c.OAuthReportHealth); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    auto r = l.load(c.yaml);
    ASSERT_TRUE(r) << r.error().Text();
    c.check(*r);
    EXPECT_EQ(l.messages("warning"), c.warnings);
  }
}

TEST(ConfigTest, OAuthEndpointDerivation) {
  const struct {
    std::string name;
    std::string yaml;
    std::string token, reg, report;
  } cases[] = {
      {"only token url, with query and fragment",
       "amqp:\n  oauth:\n    enabled: true\n    token_url: https://id.example:8443/auth/token?x=1#f\n",
       "https://id.example:8443/auth/token?x=1#f", "https://id.example:8443/auth/register",
       "https://id.example:8443/auth/report"},
      {"only registration url",
       "amqp:\n  oauth:\n    enabled: true\n    registration_url: https://id.example/oidc/register\n",
       "https://id.example/oidc/token", "https://id.example/oidc/register",
       "https://id.example/oidc/report"},
      {"both given", "amqp:\n  oauth:\n    enabled: true\n    token_url: https://t.example/a/token\n"
       "    registration_url: https://r.example/b\n    report_url: https://p.example/rep\n",
       "https://t.example/a/token", "https://r.example/b", "https://p.example/rep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    auto r = l.load(c.yaml);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->OAuthTokenURL, c.token);
    EXPECT_EQ(r->OAuthRegistrationURL, c.reg);
    EXPECT_EQ(r->OAuthReportURL, c.report);
  }
}

TEST(ConfigTest, ConfigurationsThatStopStartUp) {
  const struct {
    std::string name;
    std::string yaml;
    Env env;
    int code;
    std::string text;
  } cases[] = {
      {"mq upper case", "mq: AMQP\n", {}, kConfigPanic,
       "MQ option is not one of the allowed ones (amqp, stomp)"},
      {"mq unknown from env", "", {{"COLLECTOR_MQ", "kafka"}}, kConfigPanic,
       "MQ option is not one of the allowed ones (amqp, stomp)"},
      {"amqp url bad port", "amqp:\n  url: amqp://user:s3cret@broker:56x2/\n", {}, kConfigError,
       "fatal error parsing AMQP URL: invalid port after host (URL not shown, it may contain "
       "credentials)"},
      {"stomp url control char", "mq: stomp\n", {{"COLLECTOR_STOMP_URL", "tcp://u:s3cret@h\x01/"}},
       kConfigError,
       "fatal error parsing STOMP URL: net/url: invalid control character in URL (URL not shown, "
       "it may contain credentials)"},
      {"stomp password with a line break", "mq: stomp\n", {{"COLLECTOR_STOMP_PASSWORD", "pw\nreceipt:x"}},
       kConfigPanic, "stomp.password must not contain a carriage return, line feed or NUL character"},
      {"stomp user with a carriage return", "mq: stomp\nstomp:\n  user: \"a\\rb\"\n", {}, kConfigPanic,
       "stomp.user must not contain a carriage return, line feed or NUL character"},
      {"stomp address without a port", "mq: stomp\nstomp:\n  url: broker.example\n", {}, kConfigError,
       "fatal error parsing STOMP URL: a STOMP address is host:port, with an IPv6 address in brackets (URL "
       "not shown, it may contain credentials)"},
      {"registration url not ending in /register",
       "amqp:\n  oauth:\n    enabled: true\n    registration_url: https://id.example/reg\n", {},
       kConfigPanic,
       "amqp.oauth.registration_url doesn't end in /register, so set amqp.oauth.token_url too"},
      {"token url not ending in /token",
       "amqp:\n  oauth:\n    enabled: true\n    token_url: https://id.example/oauth2\n", {},
       kConfigPanic,
       "amqp.oauth.token_url doesn't end in /token, so set amqp.oauth.registration_url too"},
      {"token url without host",
       "amqp:\n  oauth:\n    enabled: true\n    token_url: /only/a/token\n", {}, kConfigPanic,
       "amqp.oauth.token_url doesn't end in /token, so set amqp.oauth.registration_url too"},
      {"empty endpoint",
       "amqp:\n  oauth:\n    enabled: true\n    token_url: https://id.example/token\n"
       "    registration_url: \"\"\n",
       {}, kConfigPanic,
       "amqp.oauth.enabled is true but amqp.oauth.token_url or amqp.oauth.registration_url is set "
       "to an empty value"},
      {"credentials in amqp url under oauth",
       "amqp:\n  url: amqp://u:s3cret@broker/\n  oauth:\n    enabled: true\n", {}, kConfigPanic,
       "amqp.oauth.enabled is true but amqp.url contains credentials; remove them so the OAuth "
       "access token is used"},
      {"user name alone under oauth", "amqp:\n  url: amqp://u@broker/\n  oauth:\n    enabled: true\n",
       {}, kConfigPanic,
       "amqp.oauth.enabled is true but amqp.url contains credentials; remove them so the OAuth "
       "access token is used"},
      {"rabbitmq input without credentials under oauth",
       "input:\n  type: rabbitmq\namqp:\n  url: amqp://broker/\n  oauth:\n    enabled: true\n", {},
       kConfigPanic,
       "amqp.oauth is enabled, so the rabbitmq input can't use the OAuth publish token: put "
       "credentials in input.broker_url or set input.token_location"},
      {"input broker url that does not parse",
       "input:\n  type: amqp\n  broker_url: \"amqp://u:s3cret@h:p0rt/\"\namqp:\n  oauth:\n    "
       "enabled: true\n",
       {}, kConfigError,
       "fatal error parsing the input broker URL: invalid port after host (URL not shown, it may "
       "contain credentials)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    auto r = l.load(c.yaml, c.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.code);
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(ConfigTest, RabbitmqInputUnderOAuthWithItsOwnCredentials) {
  const std::string base = "amqp:\n  url: amqp://broker/\n  oauth:\n    enabled: true\n";
  const std::string inputs[] = {
      "input:\n  type: rabbitmq\n  token_location: /run/input.tok\n",
      "input:\n  type: amqp\n  broker_url: amqp://reader:pw@broker/\n",
      "input:\n  type: udp\n",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    Loader l;
    auto r = l.load(base + in);
    EXPECT_TRUE(r) << r.error().Text();
  }
}

TEST(ConfigTest, FileLocation) {
  const std::string y = "listen:\n  port: 1111\n";
  const std::string j = "{\"listen\": {\"port\": 2222}}";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative path -> content
    std::string explicit_path;                 // relative, or empty to search
    Strings dirs;                              // relative search dirs
    int64_t port;                              // 9993: nothing read
  };
  const Case cases[] = {
      {"explicit yaml", {{"my.yaml", y}}, "my.yaml", {}, 1111},
      {"explicit yml", {{"my.yml", y}}, "my.yml", {}, 1111},
      {"explicit json", {{"my.json", j}}, "my.json", {}, 2222},
      {"explicit without extension is not read", {{"myconfig", y}}, "myconfig", {}, 9993},
      {"explicit with unknown extension is not read", {{"my.conf", y}}, "my.conf", {}, 9993},
      {"explicit missing file", {}, "absent.yaml", {}, 9993},
      {"search prefers json over yaml, read as yaml",
       {{"d1/config.yaml", y}, {"d1/config.json", "listen:\n  port: 3333\n"}}, "", {"d1"}, 3333},
      {"search takes the first directory with a candidate",
       {{"d2/config.yml", y}, {"d3/config.json", j}}, "", {"d1", "d2", "d3"}, 1111},
      {"search takes the bare name last",
       {{"d1/config", "listen:\n  port: 4444\n"}, {"d1/config.ini", "listen:\n  port: 5555\n"}},
       "", {"d1"}, 5555},
      {"search takes the bare name", {{"d1/config", "listen:\n  port: 4444\n"}}, "", {"d1"}, 4444},
      {"a directory called config is no candidate", {{"d1/config/x", y}, {"d2/config.yaml", y}}, "",
       {"d1", "d2"}, 1111},
      {"nothing found", {}, "", {"d1"}, 9993},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    for (const auto& [rel, content] : c.files) l.write(rel, content);
    Strings dirs;
    for (const auto& d : c.dirs) dirs.push_back((l.dir / d).string());
    std::string path = c.explicit_path.empty() ? "" : (l.dir / c.explicit_path).string();
    auto r = l.loadWith(path, {}, "COLLECTOR", dirs);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ListenPort, c.port);
    Strings w = l.messages("warning");
    if (c.port == 9993) {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].rfind("Unable to read in config file, will check environment for "
                           "configuration: ",
                           0),
                0u);
    } else {
      EXPECT_TRUE(w.empty());
    }
  }
}

// Values that cannot do what they say stop start-up, each problem naming the
// key, where the value came from and what was expected; all are listed.
TEST(ConfigTest, ValuesThatCannotBeUsed) {
  const struct {
    std::string name;
    std::string yaml;  // written to cfg.yaml
    Env env;
    Strings problems;  // "@" stands for the file's path
  } cases[] = {
      {"port above range from the file", "metrics:\n  port: 70000\n", {},
       {"@, line 2: metrics.port: 70000 is outside the accepted range 1 to 65535"}},
      {"ports from the environment", "", {{"COLLECTOR_PROFILE_PORT", "0"},
                                          {"COLLECTOR_LISTEN_PORT", "65536"}},
       {"environment variable COLLECTOR_LISTEN_PORT: listen.port: 65536 is outside the accepted "
        "range 1 to 65535",
        "environment variable COLLECTOR_PROFILE_PORT: profile.port: 0 is outside the accepted "
        "range 1 to 65535"}},
      {"port as text, fraction, list", "metrics:\n  port: eight\nlisten:\n  port: 99.5\n"
       "profile:\n  port: [1, 2]\n", {},
       {"@, line 4: listen.port: expected a whole number, found \"99.5\"",
        "@, line 2: metrics.port: expected a whole number, found \"eight\"",
        "@, line 6: profile.port: expected a whole number, found a list"}},
      {"boolean that is not one", "debug: yes\n", {},
       {"@, line 1: debug: expected true or false, found \"yes\""}},
      {"text where a map stands", "output:\n  type:\n    kind: file\n", {},
       {"@, line 3: output.type: expected text, found a map"}},
      {"scalar where a map belongs", "input: file\nstate: 5\n", {},
       {"@, line 1: input: expected a map of keys (such as input.type), found a scalar",
        "@, line 2: state: expected a map of keys (such as state.entry_ttl), found a scalar"}},
      {"profiling address that is no address", "profile:\n  ip: localhost\n", {},
       {"@, line 2: profile.ip: \"localhost\" is not an IPv4 or IPv6 address (empty: every "
        "address)"}},
      {"metrics address that is a host name, or has a stray blank", "metrics:\n  ip: localhost\n",
       {{"COLLECTOR_METRICS_IP", " 127.0.0.1"}},
       {"environment variable COLLECTOR_METRICS_IP: metrics.ip: \" 127.0.0.1\" is not an IPv4 or IPv6 "
        "address (empty: every address)"}},
      {"listen address that is a host name", "listen:\n  ip: localhost\n", {},
       {"@, line 2: listen.ip: \"localhost\" is not an IPv4 or IPv6 address (empty: every "
        "address)"}},
      {"listen address with a blank, profiling address with a zone where none belongs",
       "profile:\n  ip: \"::1%lo\"\n", {{"COLLECTOR_LISTEN_IP", "127.0.0.1 "}},
       {"environment variable COLLECTOR_LISTEN_IP: listen.ip: \"127.0.0.1 \" is not an IPv4 or "
        "IPv6 address (empty: every address)",
        "@, line 2: profile.ip: \"::1%lo\" has a zone, which only a link-local IPv6 address "
        "(such as fe80::1%eth0) can have"}},
      {"input broker host that is no IPv4 address",
       "input:\n  type: rabbitmq\n  broker_url: amqp://u:secret@256.1.1.1:5672/\n", {},
       {"@, line 3: input.broker_url: host \"256.1.1.1\" is not an IPv4 address in dotted "
        "decimal (such as 192.0.2.1)"}},
      {"input broker taken from amqp.url", "input:\n  type: amqp\n",
       {{"COLLECTOR_AMQP_URL", "amqp://10.1/"}},
       {"environment variable COLLECTOR_AMQP_URL: amqp.url: host \"10.1\" is not an IPv4 "
        "address in dotted decimal (such as 192.0.2.1)"}},
      {"failover URL with credentials of its own",
       "amqp:\n  url: amqp://guest:guest@a:5672/\n  failover_urls: [\"amqp://u:s3cret@b:5672/\"]\n", {},
       {"@, line 3: amqp.failover_urls: a failover URL carries no credentials: those of the main URL, or "
        "the token file, apply to every URL"}},
      {"failover URLs without amqp.url", "amqp:\n  failover_urls: [amqp://b:5672/]\n", {},
       {"@, line 2: amqp.failover_urls: failover URLs need amqp.url, the first node the workers dial"}},
      {"input failover host that is no IPv4 address",
       "input:\n  type: rabbitmq\n  broker_url: amqp://a/\n  failover_urls: [amqp://b/, amqp://10.1/]\n", {},
       {"@, line 4: input.failover_urls: host \"10.1\" is not an IPv4 address in dotted decimal (such as "
        "192.0.2.1)"}},
      {"sender networks that are none", "listen:\n  allowed_senders: [10.0.0.0/8, 10.0.0.0/33]\n",
       {{"COLLECTOR_LISTEN_ALLOWED_SENDERS", "192.0.2.0/24 fe80::/10 example.org"}},
       {"environment variable COLLECTOR_LISTEN_ALLOWED_SENDERS: listen.allowed_senders: "
        "\"example.org\" is not an IPv4 or IPv6 network (such as 192.0.2.0/24)"}},
      {"output type that writes nowhere", "output:\n  type: File\n", {},
       {"@, line 2: output.type: \"File\" is not one of the accepted values (mq, file, both)"}},
      {"log level and format nobody knows", "log:\n  level: loud\n  format: xml\n", {},
       {"@, line 2: log.level: \"loud\" is none of panic, fatal, error, warning, info, debug and trace",
        "@, line 3: log.format: \"xml\" is neither text nor json"}},
      {"worker counts beyond the bound", "state:\n  gstream_workers: 100000\n",
       {{"COLLECTOR_STATE_ENRICHMENT_WORKERS", "100000"}},
       {"environment variable COLLECTOR_STATE_ENRICHMENT_WORKERS: state.enrichment_workers: "
        "100000 is above the bound of 1024",
        "@, line 2: state.gstream_workers: 100000 is above the bound of 1024"}},
      {"status bounds below 1", "status:\n  max_servers: 0\n  stale_after: -1\n", {},
       {"@, line 2: status.max_servers: 0 is outside the accepted range 1 to 1000000",
        "@, line 3: status.stale_after: -1 is outside the accepted range 1 to 315360000"}},
      {"more listener sockets than the bound", "listen:\n  sockets: 65\n", {},
       {"@, line 2: listen.sockets: 65 is above the bound of 64"}},
      {"queue sizes and times beyond the bound",
       "state:\n  gstream_queue_size: 1000000000\n  entry_ttl: 99999999999\n", {},
       {"@, line 3: state.entry_ttl: 99999999999 seconds is above the bound of 315360000",
        "@, line 2: state.gstream_queue_size: 1000000000 is above the bound of 100000000"}},
      {"memory_limit negative or too small to run", "memory_limit: -1\n",
       {},
       {"@, line 1: memory_limit: -1 is negative; 0 means no limit"}},
      {"memory_limit below what the fixed parts need", "state:\n  correlation_shards: 1\n",
       {{"COLLECTOR_MEMORY_LIMIT", "100000000"}},
       {"environment variable COLLECTOR_MEMORY_LIMIT: memory_limit: 100000000 bytes is below the "
        "126091264 bytes (121 MiB) the collector needs with 1 correlation shards: 64 MiB apart from "
        "its queues and state, and a quarter of the rest for the listener's queues; raise it or set "
        "0 (no limit)"}},
      {"tab in the indentation", "input:\n\ttype: file\n", {},
       {"configuration file @, line 2, column 6: does not parse: illegal map value"}},
      {"unterminated list", "listen: [1, 2\n", {},
       {"configuration file @, line 2, column 1: does not parse: end of sequence flow not found"}},
      {"a list at the top", "- a\n- b\n", {},
       {"configuration file @: expected a map of keys at the top, found a list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    const std::string path = (l.dir / "cfg.yaml").string();
    l.write("cfg.yaml", c.yaml);
    LoadOptions o;
    o.path = path;
    o.prefix = "COLLECTOR";
    o.search_dirs = {(l.dir / "none").string()};
    o.env = [env = c.env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    LogCapture capture(ops::Level::Trace, l.sink);
    Loaded got = InspectConfig(o);
    Strings texts;
    for (const auto& p : got.problems) {
      EXPECT_EQ(p.code, kConfigInvalid);
      texts.push_back(p.text);
    }
    Strings want;
    for (std::string w : c.problems) {
      if (auto at = w.find('@'); at != std::string::npos) w.replace(at, 1, path);
      want.push_back(w);
    }
    EXPECT_EQ(texts, want);
    // The same load as start-up sees it: refused, with every problem.
    auto r = LoadConfig(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), kConfigInvalid);
    EXPECT_EQ(r.error().Text(), fmt::format("{}", fmt::join(want, "; ")));
    EXPECT_TRUE(l.messages("warning").empty());
  }
}

// Every key a load reads is listed with the value it took and its source;
// secrets and URL passwords are never shown.
TEST(ConfigTest, EffectiveSettingsWithTheirSource) {
  Loader l;
  const std::string path =
      l.write("cfg.yaml",
              "listen:\n  port: 1111\nmq: stomp\nstomp:\n  password: s3cretS\n"
              "  url: tcp://su:s3cretU@broker:61613/\nwlcg:\n  vos: [cms, atlas]\n")
          .string();
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "COLLECTOR_LISTEN_PORT") return "2222";
    if (name == "COLLECTOR_OUTPUT_TYPE") return "file";
    return std::nullopt;
  };
  LoadOptions o;
  o.path = path;
  o.prefix = "COLLECTOR";
  o.env = env;
  LogCapture capture(ops::Level::Trace, l.sink);
  Loaded got = InspectConfig(o);
  ASSERT_TRUE(got.problems.empty());
  EXPECT_EQ(got.file, path);
  std::map<std::string, std::pair<std::string, Source>> by_key;
  for (const auto& v : got.settings) by_key[v.key] = {v.value, v.source};
  const std::map<std::string, std::pair<std::string, Source>> want = {
      {"listen.port", {"2222", Source::Environment}},
      {"output.type", {"file", Source::Environment}},
      {"mq", {"stomp", Source::File}},
      {"stomp.password", {"xxxxx", Source::File}},
      {"stomp.url", {"tcp://su:xxxxx@broker:61613/", Source::File}},
      {"wlcg.vos", {"[cms atlas]", Source::File}},
      {"metrics.port", {"8000", Source::Default}},
      {"state.gstream_workers", {"4", Source::Default}},
  };
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(by_key.count(key));
    EXPECT_EQ(by_key[key], value);
  }
  // AMQP keys are not read in the STOMP branch, so they are not listed.
  EXPECT_FALSE(by_key.count("amqp.url"));
  for (const auto& v : got.settings) EXPECT_EQ(v.value.find("s3cret"), std::string::npos);
}

// The stops the loader has always made keep their texts, and a load lists
// them together with invalid values; the first such stop decides.
TEST(ConfigTest, AllProblemsAreListedTogether) {
  Loader l;
  LoadOptions o;
  o.path = l.write("cfg.yaml", "mq: kafka\nmetrics:\n  port: 0\n").string();
  o.prefix = "COLLECTOR";
  LogCapture capture(ops::Level::Trace, l.sink);
  o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  Loaded got = InspectConfig(o);
  ASSERT_EQ(got.problems.size(), 2u);
  EXPECT_EQ(got.problems[0].text, "MQ option is not one of the allowed ones (amqp, stomp)");
  EXPECT_EQ(got.problems[0].code, kConfigPanic);
  EXPECT_EQ(got.problems[1].code, kConfigInvalid);
  auto r = LoadConfig(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kConfigPanic);
  EXPECT_EQ(r.error().Text(), "MQ option is not one of the allowed ones (amqp, stomp)");
}

// Every URL key carries a password; no line at any level and no error may
// show it, the STOMP password or the bootstrap token.
TEST(ConfigTest, SecretsNeverLogged) {
  const struct {
    std::string name;
    std::string yaml;
    bool ok;
  } cases[] = {
      {"amqp", "amqp:\n  url: amqp://pub:s3cretA@broker:5672/vh\ninput:\n  broker_url: "
               "amqp://in:s3cretB@broker/\n",
       true},
      {"amqp oauth",
       "input:\n  type: rabbitmq\n  broker_url: amqp://in:s3cretB@broker/\namqp:\n  url: "
       "amqp://broker/\n  oauth:\n    enabled: true\n    bootstrap_token: s3cretT\n"
       "    token_url: https://cl:s3cretC@id.example/x/tok\n    registration_url: "
       "https://cl:s3cretD@id.example/x/register\n",
       true},
      {"stomp", "mq: stomp\nstomp:\n  user: su\n  password: s3cretS\n  url: "
                "tcp://su:s3cretE@broker:61613/\n",
       true},
      {"amqp url unparsable", "amqp:\n  url: amqp://pub:s3cretA@broker:x/\n", false},
      {"failover url unparsable",
       "amqp:\n  url: amqp://pub:s3cretA@broker/\n  failover_urls: [\"amqp://pub:s3cretF@b:x/\"]\n", false},
      {"failover url with credentials",
       "amqp:\n  url: amqp://pub:s3cretA@broker/\n  failover_urls: [\"amqp://pub:s3cretF@b/\"]\n", false},
      {"input failover url unparsable",
       "input:\n  type: amqp\n  broker_url: amqp://in:s3cretB@broker/\n  failover_urls: [\"amqp://in:s3cretG@b:x/\"]\n",
       false},
      {"stomp url unparsable", "mq: stomp\nstomp:\n  password: s3cretS\n  url: tcp://su:s3cretE/\n",
       false},
      {"oauth with credentials",
       "amqp:\n  url: amqp://pub:s3cretA@broker/\n  oauth:\n    enabled: true\n    "
       "bootstrap_token: s3cretT\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    auto r = l.load(c.yaml);
    EXPECT_EQ(r.has_value(), c.ok);
    std::string all;
    for (const auto& line : l.sink->Lines()) all += line;
    if (!r) all += r.error().Text();
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  }
  // The debug lines do document the redacted URL.
  Loader l;
  ASSERT_TRUE(l.load("amqp:\n  url: amqp://pub:s3cretA@broker:5672/vh\n"));
  Strings debug = l.messages("debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "AMQP URL: amqp://pub:xxxxx@broker:5672/vh"),
            debug.end());
}

// The other nodes of a cluster: a list in the file or blank-separated in the
// environment; the input takes the publishing broker's nodes when it reads
// from amqp.url, unless it is given its own.
TEST(ConfigTest, FailoverURLs) {
  const struct {
    std::string name;
    std::string yaml;
    Env env;
    Strings amqp;   // Config.AmqpFailoverURLs as text
    Strings input;  // Config.Input.FailoverURLs
  } cases[] = {
      {"none", "amqp:\n  url: amqp://a/\n", {}, {}, {}},
      {"publishing only", "amqp:\n  url: amqp://u:p@a:1/\n  failover_urls: [amqp://b:2/, \"amqps://c:3/v\"]\n", {},
       {"amqp://b:2/", "amqps://c:3/v"}, {}},
      {"from the environment", "amqp:\n  url: amqp://a/\n",
       {{"COLLECTOR_AMQP_FAILOVER_URLS", "amqp://b/  amqp://c/"}}, {"amqp://b/", "amqp://c/"}, {}},
      {"input reading amqp.url takes its nodes",
       "input:\n  type: rabbitmq\namqp:\n  url: amqp://a/\n  failover_urls: [amqp://b/]\n", {},
       {"amqp://b/"}, {"amqp://b/"}},
      {"input with nodes of its own",
       "input:\n  type: amqp\n  failover_urls: [amqp://y/, amqp://z/]\namqp:\n  url: amqp://a/\n"
       "  failover_urls: [amqp://b/]\n",
       {}, {"amqp://b/"}, {"amqp://y/", "amqp://z/"}},
      {"input with a broker of its own keeps none",
       "input:\n  type: amqp\n  broker_url: amqp://x/\namqp:\n  url: amqp://a/\n  failover_urls: [amqp://b/]\n",
       {}, {"amqp://b/"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    auto r = l.load(c.yaml, c.env);
    ASSERT_TRUE(r) << r.error().Text();
    Strings amqp;
    for (const auto& u : r->AmqpFailoverURLs) amqp.push_back(u.String());
    EXPECT_EQ(amqp, c.amqp);
    EXPECT_EQ(r->Input.FailoverURLs, c.input);
  }
}

// The documented example of every key must load exactly as the built-in
// defaults, in each branch it documents.
TEST(ConfigTest, FullExampleMatchesTheDefaults) {
  const std::string full = std::string(CORVANE_SOURCE_DIR) + "/examples/full.yaml";
  const Env envs[] = {
      {},
      {{"COLLECTOR_AMQP_OAUTH_ENABLED", "true"}},
      {{"COLLECTOR_MQ", "stomp"}},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(env.empty() ? "amqp" : env.begin()->second);
    Loader with_file;
    Loader without;
    auto a = with_file.loadWith(full, env, "COLLECTOR", {(with_file.dir / "none").string()});
    auto b = without.loadWith("", env, "COLLECTOR", {(without.dir / "none").string()});
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(with_file.messages("warning").empty());
  }
}

TEST(ConfigTest, SiblingURL) {
  const struct {
    std::string url, suffix, replacement, want;
  } cases[] = {
      {"https://id.example/oidc/token", "/token", "/register", "https://id.example/oidc/register"},
      {"https://id.example:8443/a/token?q=1#frag", "/token", "/report",
       "https://id.example:8443/a/report"},
      {"https://u:p@id.example/token", "/token", "/register", "https://u:p@id.example/register"},
      {"https://id.example/a%20b/token", "/token", "/register",
       "https://id.example/a%20b/register"},
      {"https://id.example/oidc/tokens", "/token", "/register", ""},
      {"/oidc/token", "/token", "/register", ""},
      {"https://id.example:bad/token", "/token", "/register", ""},
      {"", "/token", "/register", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(siblingURL(c.url, c.suffix, c.replacement), c.want);
  }
}

TEST(ConfigTest, ParseBrokerURL) {
  auto ok = parseBrokerURL("amqps://u:p@b.example:5671/%2f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, "//");
  EXPECT_EQ(ok->Redacted(), "amqps://u:xxxxx@b.example:5671/%2f");  // raw form kept
  auto empty = parseBrokerURL("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->String(), "");
  auto bad = parseBrokerURL("amqp://u:pw@b:port/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid port after host (URL not shown, it may contain credentials)");
}

// Mistakes a start goes on with: one warning each at the load, saying what
// is used instead, and the same texts for a check to list as problems. A
// named file that is not there or of a kind the loader does not read is one;
// the search finding no file is not; nor are the input types it knows.
TEST(ConfigTest, MistakesTheStartGoesOnWith) {
  struct Case {
    const char* name;
    std::string file;  // written as this name when content is given
    std::string content;
    Env env;
    Strings mistakes;  // with @ for the scratch directory
  };
  const Case cases[] = {
      {"input type nobody knows", "cfg.yaml", "input:\n  type: fiel\n", {},
       {"input.type: \"fiel\" is none of udp, file, rabbitmq and amqp; reading UDP"}},
      {"input type from the environment, in capitals", "", "", {{"COLLECTOR_INPUT_TYPE", "File"}},
       {"input.type: \"File\" is none of udp, file, rabbitmq and amqp; reading UDP"}},
      {"known input types", "cfg.yaml", "input:\n  type: amqp\n", {}, {}},
      {"named file that is not there", "missing.yaml", "", {},
       {"configuration file @/missing.yaml: open @/missing.yaml: cannot read the file; running on "
        "defaults and the environment"}},
      {"named file of a kind the loader does not read", "cfg.txt", "listen:\n  port: 1\n", {},
       {"configuration file @/cfg.txt: Unsupported Config Type \"txt\" of @/cfg.txt; running on "
        "defaults and the environment"}},
      {"no file named and none found", "", "", {}, {}},
      {"a key nobody reads, with the one meant", "cfg.yaml", "listen:\n  ip: ::1\n  prot: 9000\n", {},
       {"@/cfg.yaml, line 3: listen.prot is not a key the collector reads; did you mean listen.port?"}},
      {"a section nobody reads: each of its keys", "cfg.yaml", "metricz:\n  enable: true\n  port: 9\n", {},
       {"@/cfg.yaml, line 2: metricz.enable is not a key the collector reads; did you mean metrics.enable?",
        "@/cfg.yaml, line 3: metricz.port is not a key the collector reads; did you mean metrics.port?"}},
      {"a key far from every one known", "cfg.yaml", "colour: blue\n", {},
       {"@/cfg.yaml, line 1: colour is not a key the collector reads"}},
      {"keys of branches not taken, server names in map, capitals", "cfg.yaml",
       "mq: amqp\nstomp:\n  url: broker:61613\nAMQP:\n  OAuth:\n    Scopes: [a]\nmap:\n  10.0.0.1: a.example\n"
       "Input:\n  Type: file\n",
       {{"COLLECTOR_MAP_ALL", "b.example"}, {"COLLECTOR_STOMP_TOPIC", "t"}}, {}},
      {"variables with the prefix that name no key", "", "",
       {{"COLLECTOR_LISTEN_PROT", "9000"}, {"COLLECTOR_SOMETHING", "1"}, {"COLLECTOR_TEST_SHARD_STALL", "1s"},
        {"CORVANE_LISTEN_PROT", "1"}, {"LISTEN_PROT", "1"}},
       {"environment variable COLLECTOR_LISTEN_PROT is not a key the collector reads; did you mean "
        "COLLECTOR_LISTEN_PORT?",
        "environment variable COLLECTOR_SOMETHING is not a key the collector reads"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    std::string path;
    if (!c.file.empty()) {
      path = (l.dir / c.file).string();
      if (!c.content.empty()) l.write(c.file, c.content);
    }
    LoadOptions o;
    o.path = path;
    o.prefix = "COLLECTOR";
    o.search_dirs = {(l.dir / "empty").string()};
    o.env = corvane::testing::EnvMap(c.env);
    o.envNames = [&c] {
      Strings names;
      for (const auto& [name, value] : c.env) names.push_back(name);
      return names;
    };
    o.hostname = "node1.example.org";
    Loaded got;
    {
      LogCapture capture(ops::Level::Trace, l.sink);
      got = InspectConfig(o);
    }
    Strings want;
    for (std::string m : c.mistakes) {
      for (size_t at; (at = m.find('@')) != std::string::npos;) m.replace(at, 1, l.dir.string());
      want.push_back(m);
    }
    EXPECT_EQ(got.mistakes, want);
    EXPECT_TRUE(got.problems.empty());
    // Each is said at the load: the input type in its own words, the file
    // in the loader's warning.
    const Strings warnings = l.messages("warning");
    for (const std::string& m : want) {
      const bool said = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
        return w == m || (m.rfind("configuration file ", 0) == 0 &&
                          w.rfind("Unable to read in config file, will check environment for configuration: ", 0) == 0);
      });
      EXPECT_TRUE(said) << m;
    }
  }
}

// The list of known keys is what tells a typo from a key this run does not
// use: it must hold every key some configuration reads, and nothing else.
// Two loads between them take every branch: AMQP with OAuth and the
// message-queue input, and STOMP.
TEST(ConfigTest, KnownKeysAreExactlyTheKeysRead) {
  const std::string amqp =
      "input:\n  type: rabbitmq\n  token_location: /t\namqp:\n  url: amqp://broker:5672/\n"
      "  oauth:\n    enabled: true\n";
  std::set<std::string> read;
  for (const std::string& yaml : {amqp, std::string("mq: stomp\n")}) {
    Loader l;
    LoadOptions o;
    o.path = l.write("cfg.yaml", yaml).string();
    o.prefix = "COLLECTOR";
    o.env = corvane::testing::EnvMap({});
    o.hostname = "node1.example.org";
    LogCapture capture(ops::Level::Trace, l.sink);
    Loaded got = InspectConfig(o);
    EXPECT_TRUE(got.problems.empty()) << got.problems.front().text;
    for (const SettingValue& v : got.settings) read.insert(v.key);
  }
  const std::set<std::string> known(KnownKeys().begin(), KnownKeys().end());
  for (const auto& k : read) EXPECT_TRUE(known.contains(k)) << k << " is read but not in KnownKeys()";
  for (const auto& k : known) EXPECT_TRUE(read.contains(k)) << k << " is in KnownKeys() but read by no load";
  EXPECT_TRUE(std::is_sorted(KnownKeys().begin(), KnownKeys().end()));
}

// docs/configuration.md lists every key with its type, default and variable;
// the loader is the one source of all three. Defaults come from a load with
// nothing given, and for the keys of other branches from loads that take
// them (OAuth on, STOMP); the machine's host name stands as HOST.
TEST(ConfigTest, ConfigurationReferenceMatchesTheLoader) {
  struct Row {
    std::string type, def, env;
  };
  std::map<std::string, Row> doc;
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/docs/configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md";
  auto unquote = [](std::string cell) {
    auto a = cell.find('`');
    auto b = a == std::string::npos ? a : cell.find('`', a + 1);
    return b == std::string::npos ? cell : cell.substr(a + 1, b - a - 1);
  };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    Strings cells;
    for (size_t at = 1, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2) {
      cells.push_back(std::string(common::TrimSpace(line.substr(at, bar - at))));
    }
    ASSERT_GE(cells.size(), 5u) << line;
    std::string key = unquote(cells[0]);
    EXPECT_FALSE(doc.contains(key)) << key << " is listed twice";
    doc[key] = Row{cells[1], unquote(cells[2]), cells[3] == "—" ? "—" : unquote(cells[3])};
  }

  std::map<std::string, Row> loader;
  const std::string oauth =
      "input:\n  type: rabbitmq\n  token_location: /t\namqp:\n  url: amqp://broker:5672/\n"
      "  oauth:\n    enabled: true\n";
  for (const std::string& yaml : {std::string(), oauth, std::string("mq: stomp\n")}) {
    Loader l;
    LoadOptions o;
    if (!yaml.empty()) o.path = l.write("cfg.yaml", yaml).string();
    o.prefix = "COLLECTOR";
    o.search_dirs = {(l.dir / "empty").string()};
    o.env = corvane::testing::EnvMap({});
    o.hostname = "node1.example.org";
    LogCapture capture(ops::Level::Trace, l.sink);
    Loaded got = InspectConfig(o);
    Settings names("COLLECTOR", corvane::testing::EnvMap({}));
    for (const SettingValue& v : got.settings) {
      if (v.source != Source::Default || loader.contains(v.key)) continue;
      std::string def = v.value.empty() ? "\"\"" : v.value;
      if (auto at = def.find("node1.example.org"); at != std::string::npos) def.replace(at, 17, "HOST");
      loader[v.key] = Row{std::string(v.type), def, v.type == "map of text" ? "—" : names.EnvName(v.key)};
    }
  }
  for (const auto& [key, want] : loader) {
    SCOPED_TRACE(key);
    auto it = doc.find(key);
    if (it == doc.end()) {
      ADD_FAILURE() << key << " is read by the loader but not in docs/configuration.md";
      continue;
    }
    EXPECT_EQ(it->second.type, want.type);
    EXPECT_EQ(it->second.def, want.def);
    EXPECT_EQ(it->second.env, want.env);
  }
  for (const auto& [key, row] : doc) {
    EXPECT_TRUE(loader.contains(key)) << key << " is in docs/configuration.md but the loader reads no such key";
  }
}

}  // namespace
}  // namespace corvane::config
