/*
 * Builds the program's Config from defaults, a configuration file and the environment, and decides
 * whether start-up may go on. InspectConfig creates one Settings object and passes it through the
 * read functions, which fill Config and record problems on Settings instead of stopping, so one
 * pass finds as many as it can. Steps that combine several keys (memory limit, input broker, input
 * token) follow the readers whose results they use. LoadConfig then turns the recorded problems
 * into a single error or hands out the Config.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/networks.h"
#include "config/defaults.h"
#include "config/known_keys.h"
#include "config/memory_limit.h"
#include "common/text.h"
#include "ops/log.h"

#ifndef CORVANE_OAUTH_TOKEN_URL
// A build may define its own pair of URLs; these stand in otherwise, and are used only when the
// configuration sets neither URL.
#define CORVANE_OAUTH_TOKEN_URL "https://oauth.corvane.example/token"
#endif
#ifndef CORVANE_OAUTH_REGISTRATION_URL
#define CORVANE_OAUTH_REGISTRATION_URL "https://oauth.corvane.example/register"
#endif

namespace corvane::config {

namespace {

namespace fs = std::filesystem;

// The default token file without OAuth. With OAuth on, readOAuthKeys replaces it by one under
// kVarLibDir even when the configuration names it.
constexpr const char* kEtcTokenPath = "/etc/xrootd-monitoring-corvane/token";
constexpr const char* kVarLibDir = "/var/lib/xrootd-monitoring-corvane";

// Formats that an explicitly named file may have; all are read by the YAML
// reader (JSON is a subset of YAML).
bool knownFormat(const std::string& ext) { return ext == "yaml" || ext == "yml" || ext == "json"; }

// locateFile tries these in order, so within one directory config.json wins over config.yaml.
const char* const kCandidateExts[] = {"json", "toml", "yaml", "yml", "properties", "props",
                                      "prop", "hcl",  "tfvars", "dotenv", "env", "ini"};

// The stops the loader has always made: their texts stand alone, without
// the place the value came from.
void panicAt(const Settings& s, const std::string& key, std::string text) {
  // firstStop prefers kConfigPanic and kConfigError to kConfigInvalid, so a problem recorded here
  // is reported alone by LoadConfig even when invalid values were recorded before it.
  s.AddProblem(Problem{key, std::move(text), kConfigPanic});
}

void errorAt(const Settings& s, const std::string& key, std::string_view format,
             const Error& inner) {
  // `format` carries a "%w" where the text of the inner error goes.
  s.AddProblem(Problem{key, Error::Wrap(format, inner).Text(), kConfigError});
}

// Upper bounds of what one process can sensibly be asked for: a thread per
// worker, and memory for every queued item. Beyond them start-up stops
// instead of failing half-way.
constexpr int64_t kMaxWorkers = 1024;
// Each listener socket has a reading thread and a receive buffer of its own.
constexpr int64_t kMaxListenSockets = 64;
constexpr int64_t kMaxQueueSize = 100000000;
constexpr int64_t kMaxConfirmWindow = 1048576;
// Times become nanosecond durations: ten years stays far from overflow.
constexpr int64_t kMaxSeconds = 315360000;

// A count where below 1 silently means the default.
int64_t countSetting(const Settings& s, const std::string& key, int64_t def, int64_t max) {
  // With a default of 262144 and a bound of 100000000, a value of 0 gives 262144 without a word,
  // while 200000000 records a problem and also gives 262144, so later steps still calculate with a
  // usable figure. The default itself is not held against the bound.
  int64_t v = s.GetInt(key, def);
  if (v < 1) return def;
  if (v > max) {
    s.AddProblem(key, fmt::format("{} is above the bound of {}", v, max), kConfigInvalid);
    return def;
  }
  return v;
}

// A time in seconds; `min_or_default` as countSetting when given.
int64_t secondsSetting(const Settings& s, const std::string& key, int64_t def,
                       bool below_one_is_default) {
  // With the flag false, zero and negative times pass through as written; state.entry_ttl is read
  // that way.
  int64_t v = s.GetInt(key, def);
  if (below_one_is_default && v < 1) return def;
  if (v > kMaxSeconds) {
    s.AddProblem(key, fmt::format("{} seconds is above the bound of {}", v, kMaxSeconds),
                 kConfigInvalid);
    return def;
  }
  return v;
}

// An address to listen on that is none would bind every address, or one
// other than written: a start-up stop instead. Nothing is trimmed, since the
// operator's text is what the run would use.
std::string listenAddressSetting(const Settings& s, const std::string& key, const std::string& def) {
  // The text is returned even when refused; the recorded problem is what keeps LoadConfig from
  // handing out the Config.
  std::string ip = s.GetString(key, def);
  if (Status st = common::CheckListenAddress(ip); !st) {
    s.AddProblem(key, st.error().Text(), kConfigInvalid);
  }
  return ip;
}

int64_t portSetting(const Settings& s, const std::string& key, int64_t def) {
  // Port 0, which would let the kernel pick a port, lies outside the range.
  return s.GetIntInRange(key, def, 1, 65535);
}


// Endpoint URLs are logged only in redacted form: someone may put a
// password in one.
std::string loggable(const std::string& url) {
  // Redaction needs the parsed parts, so a text that does not parse is withheld altogether: nobody
  // can tell where a password would sit in it.
  auto u = common::ParseUrl(url);
  if (!u) return "(URL not shown, it does not parse)";
  return u->Redacted();
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // An empty directory gives a relative name, not one at the root.
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool isRegularFile(const std::string& p) {
  // The error_code overload does not throw: a path that cannot be examined counts as no file, and
  // the search goes on.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string machineHostname() {
  char buf[256] = {};
  // A name cut by gethostname may lack its final NUL; the zeroed buffer and the byte held back
  // supply one. On failure the empty result makes the OAuth client name plain "corvane".
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Finds the file to read, or says why there is none.
Result<std::string> locateFile(const LoadOptions& opts) {
  // A named file skips the search. Only its extension is judged here, so a missing file shows up
  // when InspectConfig tries to load it.
  if (!opts.path.empty()) {
    // The directory part is cut off first, or the dot in "/etc/app.d/config" would be taken for
    // the start of an extension.
    std::string name = fs::path(opts.path).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos) {
      return Error::Format("config type could not be determined for {}", opts.path);
    }
    // The last dot counts, so "site.prod.yaml" is "yaml". The comparison is exact: "YAML" is
    // refused.
    std::string ext = name.substr(dot + 1);
    if (!knownFormat(ext)) return Error::Format("Unsupported Config Type \"{}\" of {}", ext, opts.path);
    return opts.path;
  }
  std::vector<std::string> dirs = opts.search_dirs.empty() ? DefaultSearchDirs() : opts.search_dirs;
  // The directory outranks the extension: a config.ini in the first directory is taken before a
  // config.yaml in the second. A bare "config" comes last within its directory.
  for (const auto& dir : dirs) {
    for (const char* ext : kCandidateExts) {
      std::string p = joinPath(dir, std::string("config.") + ext);
      if (isRegularFile(p)) return p;
    }
    std::string bare = joinPath(dir, "config");
    if (isRegularFile(bare)) return bare;
  }
  return Error::Format("Config File \"config\" Not Found in \"[{}]\"", fmt::join(dirs, " "));
}

// The input an Input.Type names; none for a text that names none (which a
// run reads as UDP).
std::optional<InputKind> namedInputKind(const std::string& type) {
  // Matching is case-sensitive, so "UDP" names no kind. InspectConfig then notes a mistake, and
  // KindOf falls back to UDP all the same.
  if (type.empty() || type == "udp") return InputKind::UDP;
  if (type == "file") return InputKind::File;
  if (type == "rabbitmq" || type == "amqp") return InputKind::MessageQueue;
  return std::nullopt;
}

void readInputKeys(Config& cfg, const Settings& s) {
  InputConfig& in = cfg.Input;
  // The values are stored as written. An unknown type is noted by InspectConfig; the broker URLs
  // are judged in checkInputBrokerHost, once amqp.url is known as their fallback.
  in.Type = s.GetString("input.type", "udp");
  in.Host = s.GetString("input.host");
  in.Port = s.GetInt("input.port");
  in.BufferSize = s.GetInt("input.buffer_size", 65536);
  in.BrokerURL = s.GetString("input.broker_url", "", Shown::Url);
  in.Topic = s.GetString("input.topic");
  in.Queue = s.GetString("input.queue");
  in.Subscription = s.GetString("input.subscription");
  in.Base64Encoded = s.GetBool("input.base64_encoded", true);
  in.Path = s.GetString("input.path");
  in.Follow = s.GetBool("input.follow", false);
  in.FailoverURLs = s.GetStringList("input.failover_urls", {}, Shown::Url);
  // A queue name alone also names the topic the input reads.
  if (!in.Queue.empty() && in.Topic.empty()) in.Topic = in.Queue;
}

// Below 1 means "use the default": a zero worker count or queue size would
// stall the pipeline.
void readStateKeys(Config& cfg, const Settings& s) {
  StateConfig& st = cfg.State;
  st.EntryTTL = secondsSetting(s, "state.entry_ttl", kDefaultEntryTTLSeconds, false);
  // Neither bounded nor corrected here; applyMemoryLimit counts a negative value as 0 when it
  // plans.
  st.MaxEntries = s.GetInt("state.max_entries", 0);
  st.EnableDNSEnrichment = s.GetBool("state.enable_dns_enrichment", false);
  st.DNSCacheTTL = secondsSetting(s, "state.dns_cache_ttl", kDefaultDNSCacheTTLSeconds, true);
  st.DNSTimeout = secondsSetting(s, "state.dns_timeout", kDefaultDNSTimeoutSeconds, true);
  st.EnrichmentWorkers =
      countSetting(s, "state.enrichment_workers", kDefaultEnrichmentWorkers, kMaxWorkers);
  st.EnrichmentQueueSize =
      countSetting(s, "state.enrichment_queue_size", kDefaultEnrichmentQueueSize, kMaxQueueSize);
  st.GStreamWorkers = countSetting(s, "state.gstream_workers", kDefaultGStreamWorkers, kMaxWorkers);
  st.GStreamQueueSize =
      countSetting(s, "state.gstream_queue_size", kDefaultGStreamQueueSize, kMaxQueueSize);
  // Anything below 1 becomes 0, and applyMemoryLimit passes that to CorrelationShardCount to
  // settle the number.
  st.CorrelationShards = countSetting(s, "state.correlation_shards", 0, kMaxWorkers);
}

void readStatusKeys(Config& cfg, const Settings& s) {
  StatusConfig& st = cfg.StatusPage;
  st.MaxServers = s.GetIntInRange("status.max_servers", 10000, 1, 1000000);
  st.StaleAfter = s.GetIntInRange("status.stale_after", 60, 1, kMaxSeconds);
  st.PerServerMetrics = s.GetBool("status.per_server_metrics", false);
}

// Any other kind would accept records and write them nowhere.
void readOutputKeys(Config& cfg, const Settings& s) {
  cfg.Output.Type = s.GetString("output.type", "mq");
  const std::string& t = cfg.Output.Type;
  // The empty text passes because KindOf reads it as the queue output, the same as "mq".
  if (!t.empty() && t != "mq" && t != "file" && t != "both") {
    s.AddProblem("output.type",
                 fmt::format("\"{}\" is not one of the accepted values (mq, file, both)", t),
                 kConfigInvalid);
  }
  cfg.Output.Path = s.GetString("output.path");
}

// Runs only with OAuth enabled, and after readAMQPKeys has set AmqpURL and AmqpToken, both of
// which it reads. Each panicAt return leaves the OAuth fields below it unread, so a Config with
// such a problem is incomplete.
void readOAuthKeys(Config& cfg, const Settings& s, const std::string& host) {
  const std::string oauth_token = joinPath(kVarLibDir, "token");
  // readAMQPKeys already defaults to the writable directory under OAuth, so this path can only
  // have come from the configuration.
  if (cfg.AmqpToken == kEtcTokenPath) {
    ops::Log().Warning(
        "amqp.oauth: ignoring token_location {} (the corvane can't write there); using {} - "
        "remove token_location from the config to silence this",
        cfg.AmqpToken, oauth_token);
    cfg.AmqpToken = oauth_token;
  }

  // IsSet, rather than a test for empty text, tells a key left out from one written with nothing
  // in it. The built-in pair applies only when both are left out. When one is given, the other is
  // derived from it, so a site's own server is never paired with the built-in one:
  // ".../oauth/register" gives ".../oauth/token".
  const bool token_set = s.IsSet("amqp.oauth.token_url");
  const bool reg_set = s.IsSet("amqp.oauth.registration_url");
  std::string token_def;
  std::string reg_def;
  if (!token_set && !reg_set) {
    token_def = DefaultOAuthTokenURL();
    reg_def = DefaultOAuthRegistrationURL();
  } else if (reg_set && !token_set) {
    token_def = siblingURL(s.GetString("amqp.oauth.registration_url"), "/register", "/token");
    if (token_def.empty()) {
      return panicAt(
          s, "amqp.oauth.registration_url",
          "amqp.oauth.registration_url doesn't end in /register, so set amqp.oauth.token_url too");
    }
  } else if (token_set && !reg_set) {
    reg_def = siblingURL(s.GetString("amqp.oauth.token_url"), "/token", "/register");
    if (reg_def.empty()) {
      return panicAt(
          s, "amqp.oauth.token_url",
          "amqp.oauth.token_url doesn't end in /token, so set amqp.oauth.registration_url too");
    }
  }
  cfg.OAuthTokenURL = s.GetString("amqp.oauth.token_url", token_def, Shown::Url);
  ops::Log().Debug("AMQP OAuth Token URL: {}", loggable(cfg.OAuthTokenURL));
  cfg.OAuthRegistrationURL = s.GetString("amqp.oauth.registration_url", reg_def, Shown::Url);
  ops::Log().Debug("AMQP OAuth Registration URL: {}", loggable(cfg.OAuthRegistrationURL));

  cfg.OAuthPrivateKeyFile =
      s.GetString("amqp.oauth.private_key_file", joinPath(joinPath(kVarLibDir, "oauth"), "private.pem"));
  ops::Log().Debug("AMQP OAuth Private Key File: {}", cfg.OAuthPrivateKeyFile);
  cfg.OAuthStateFile = s.GetString("amqp.oauth.state_file",
                                   joinPath(joinPath(kVarLibDir, "oauth"), "registration.json"));
  ops::Log().Debug("AMQP OAuth State File: {}", cfg.OAuthStateFile);
  cfg.OAuthClientName =
      s.GetString("amqp.oauth.client_name", host.empty() ? "corvane" : "corvane@" + host);
  ops::Log().Debug("AMQP OAuth Client Name: {}", cfg.OAuthClientName);
  cfg.OAuthAssertionAudience = s.GetString("amqp.oauth.assertion_audience");
  ops::Log().Debug("AMQP OAuth Assertion Audience: {}", cfg.OAuthAssertionAudience);
  cfg.OAuthScopes = s.GetStringList("amqp.oauth.scopes");
  ops::Log().Debug("AMQP OAuth Scopes: [{}]", fmt::join(cfg.OAuthScopes, " "));

  // A key written with an empty value gets no derived replacement when its partner is written too,
  // so it arrives here empty.
  if (cfg.OAuthTokenURL.empty() || cfg.OAuthRegistrationURL.empty()) {
    return panicAt(
        s, "amqp.oauth.token_url",
        "amqp.oauth.enabled is true but amqp.oauth.token_url or amqp.oauth.registration_url is "
        "set to an empty value");
  }
  // HasUserInfo also holds for an "@" with an empty user before it, so that form is refused as
  // well.
  if (cfg.AmqpURL && cfg.AmqpURL->HasUserInfo()) {
    return panicAt(
        s, "amqp.url",
        "amqp.oauth.enabled is true but amqp.url contains credentials; remove them so the OAuth "
        "access token is used");
  }

  cfg.OAuthReportHealth = s.GetBool("amqp.oauth.report_health", true);
  // With a token URL ending in "/token" the default is the same URL ending in "/report". Otherwise
  // it is empty, which the test below answers by turning the reports off rather than stopping
  // start-up.
  cfg.OAuthReportURL =
      s.GetString("amqp.oauth.report_url", siblingURL(cfg.OAuthTokenURL, "/token", "/report"),
                  Shown::Url);
  cfg.OAuthReportInterval = s.GetInt("amqp.oauth.report_interval", 60);
  // A value out of range becomes 60, not the nearer bound: 5 gives 60, not 10.
  if (cfg.OAuthReportInterval < 10 || cfg.OAuthReportInterval > 3600) {
    ops::Log().Warning("amqp.oauth.report_interval must be {} to {} seconds; using 60", 10, 3600);
    cfg.OAuthReportInterval = 60;
  }
  if (cfg.OAuthReportHealth && cfg.OAuthReportURL.empty()) {
    ops::Log().Warning(
        "amqp.oauth: health reports are off: no report_url, and token_url {} doesn't end in /token "
        "to derive one from",
        loggable(cfg.OAuthTokenURL));
    cfg.OAuthReportHealth = false;
  }
  ops::Log().Debug("AMQP OAuth Health Reports: {} {} every {} s", cfg.OAuthReportHealth,
                   loggable(cfg.OAuthReportURL), cfg.OAuthReportInterval);

  // Secrets: read, never logged.
  const std::string bootstrapToken = s.GetString("amqp.oauth.bootstrap_token", "", Shown::Secret);
  // A token pasted or read with a line end would otherwise carry that white space as part of its
  // value.
  cfg.OAuthBootstrapToken = std::string(common::TrimSpace(bootstrapToken));
  cfg.OAuthBootstrapTokenFile = s.GetString("amqp.oauth.bootstrap_token_file");
}

// A failover URL names another node of the same broker; the login is
// amqp.url's (or the token file's) for all of them, so one written here
// could only disagree with it.
void checkFailoverURL(const Settings& s, const std::string& key, const common::Url& u) {
  if (u.HasUserInfo()) {
    s.AddProblem(key,
                 "a failover URL carries no credentials: those of the main URL, or the token file, apply to "
                 "every URL",
                 kConfigInvalid);
  }
}

// Needs AmqpURL to be settled first. A bad URL does not end the loop, so each one gets its own
// problem, and only those that parse are kept.
void readFailoverURLs(Config& cfg, const Settings& s) {
  const std::string key = "amqp.failover_urls";
  for (const std::string& text : s.GetStringList(key, {}, Shown::Url)) {
    auto u = parseBrokerURL(text);
    if (!u) {
      errorAt(s, key, "fatal error parsing AMQP URL: %w", u.error());
      continue;
    }
    checkFailoverURL(s, key, *u);
    ops::Log().Debug("AMQP Failover URL: {}", u->Redacted());
    cfg.AmqpFailoverURLs.push_back(std::move(*u));
  }
  // Both tests are needed: AmqpURL has no value when amqp.url failed to parse, and holds an empty
  // Url when the key was left out, since the empty text parses.
  if (!cfg.AmqpFailoverURLs.empty() && (!cfg.AmqpURL || cfg.AmqpURL->Empty())) {
    s.AddProblem(key, "failover URLs need amqp.url, the first node the workers dial", kConfigInvalid);
  }
}

// Reads the bus settings in an order that later steps count on: AmqpURL before the failover URLs,
// and everything before readOAuthKeys. OAuthEnabled is set only here, and the default of
// queue_max_messages and readInputToken depend on it.
void readAMQPKeys(Config& cfg, const Settings& s, const std::string& host) {
  // Under OAuth the token file is written by the collector itself, so it
  // lives in a directory the service can write.
  const bool oauth = s.GetBool("amqp.oauth.enabled", false);
  const std::string token_def = oauth ? joinPath(kVarLibDir, "token") : kEtcTokenPath;

  auto url = parseBrokerURL(s.GetString("amqp.url", "", Shown::Url));
  if (url) {
    cfg.AmqpURL = std::move(*url);
    ops::Log().Debug("AMQP URL: {}", cfg.AmqpURL->Redacted());
  } else {
    // AmqpURL stays without a value, so later code has to test it before use.
    errorAt(s, "amqp.url", "fatal error parsing AMQP URL: %w", url.error());
  }

  readFailoverURLs(cfg, s);

  cfg.AmqpExchange = s.GetString("amqp.exchange", "corvaned-xrd");
  ops::Log().Debug("AMQP Exchange: {}", cfg.AmqpExchange);
  cfg.AmqpExchangeCache = s.GetString("amqp.exchange_cache", "xrd-cache-events");
  ops::Log().Debug("AMQP Cache Exchange: {}", cfg.AmqpExchangeCache);
  cfg.AmqpExchangeTCP = s.GetString("amqp.exchange_tcp", "xrd-tcp-events");
  ops::Log().Debug("AMQP TCP Exchange: {}", cfg.AmqpExchangeTCP);
  cfg.AmqpExchangeTPC = s.GetString("amqp.exchange_tpc", "xrd-tpc-events");
  ops::Log().Debug("AMQP TPC Exchange: {}", cfg.AmqpExchangeTPC);
  cfg.AmqpExchangeWLCG = s.GetString("amqp.exchange_wlcg", "xrd-wlcg-events");
  ops::Log().Debug("AMQP WLCG Exchange: {}", cfg.AmqpExchangeWLCG);
  cfg.AmqpExchangeWLCGCache = s.GetString("amqp.exchange_wlcg_cache", "xrd-wlcg-cache-events");
  ops::Log().Debug("AMQP WLCG Cache Exchange: {}", cfg.AmqpExchangeWLCGCache);
  cfg.AmqpExchangeWLCGTPC = s.GetString("amqp.exchange_wlcg_tpc", "xrd-wlcg-tpc-events");
  ops::Log().Debug("AMQP WLCG TPC Exchange: {}", cfg.AmqpExchangeWLCGTPC);
  cfg.AmqpToken = s.GetString("amqp.token_location", token_def);
  ops::Log().Debug("AMQP Token location: {}", cfg.AmqpToken);
  cfg.AmqpPublishWorkers = s.GetInt("amqp.publish_workers", 10);
  // The two ends are treated differently: too few workers is corrected with a warning, too many is
  // a problem that stops start-up. The confirm window below follows the same pattern.
  if (cfg.AmqpPublishWorkers < 1) {
    // No worker would publish nothing while the queue grows without a word.
    ops::Log().Warning("amqp.publish_workers must be at least 1; using {}", 1);
    cfg.AmqpPublishWorkers = 1;
  } else if (cfg.AmqpPublishWorkers > kMaxWorkers) {
    s.AddProblem("amqp.publish_workers",
                 fmt::format("{} is above the bound of {}", cfg.AmqpPublishWorkers, kMaxWorkers),
                 kConfigInvalid);
  }
  ops::Log().Debug("AMQP Publish Workers: {}", cfg.AmqpPublishWorkers);
  cfg.AmqpConfirmWindow = s.GetInt("amqp.confirm_window", kDefaultConfirmWindow);
  if (cfg.AmqpConfirmWindow < 1) {
    ops::Log().Warning("amqp.confirm_window must be at least 1; using {}", kDefaultConfirmWindow);
    cfg.AmqpConfirmWindow = kDefaultConfirmWindow;
  } else if (cfg.AmqpConfirmWindow > kMaxConfirmWindow) {
    s.AddProblem("amqp.confirm_window",
                 fmt::format("{} is above the bound of {}", cfg.AmqpConfirmWindow,
                             kMaxConfirmWindow),
                 kConfigInvalid);
  }
  ops::Log().Debug("AMQP Confirm Window: {}", cfg.AmqpConfirmWindow);
  cfg.AmqpPersistent = s.GetBool("amqp.persistent", false);
  ops::Log().Debug("AMQP Persistent Delivery: {}", cfg.AmqpPersistent);
  cfg.OAuthEnabled = oauth;
  ops::Log().Debug("AMQP OAuth Enabled: {}", cfg.OAuthEnabled);

  // Comes last because it checks AmqpURL for credentials and may replace AmqpToken.
  if (cfg.OAuthEnabled) readOAuthKeys(cfg, s, host);
}

void readStompKeys(Config& cfg, const Settings& s) {
  cfg.StompUser = s.GetString("stomp.user");
  ops::Log().Debug("STOMP User: {}", cfg.StompUser);
  cfg.StompPassword = s.GetString("stomp.password", "", Shown::Secret);  // never logged
  auto url = parseStompURL(s.GetString("stomp.url", "", Shown::Url));
  // An empty stomp.url is no error: parseStompURL returns an empty Url for it, and StompURL then
  // holds a value that names no host.
  if (url) {
    cfg.StompURL = std::move(*url);
    ops::Log().Debug("STOMP URL: {}", cfg.StompURL->Redacted());
  } else {
    errorAt(s, "stomp.url", "fatal error parsing STOMP URL: %w", url.error());
  }
  cfg.StompTopic = s.GetString("stomp.topic", "xrootd.corvane");
  ops::Log().Debug("STOMP Topic: {}", cfg.StompTopic);
  cfg.StompCert = s.GetString("stomp.cert");
  ops::Log().Debug("STOMP CERT: {}", cfg.StompCert);
  cfg.StompCertKey = s.GetString("stomp.certkey");
  ops::Log().Debug("STOMP CERTKEY: {}", cfg.StompCertKey);
  cfg.StompMaxInFlight = s.GetInt("stomp.max_in_flight", kDefaultStompMaxInFlight);
  // Unlike the AMQP counts, a value below 1 is replaced without a warning, and there is no upper
  // bound.
  if (cfg.StompMaxInFlight < 1) cfg.StompMaxInFlight = kDefaultStompMaxInFlight;
  ops::Log().Debug("STOMP Max In Flight: {}", cfg.StompMaxInFlight);
  cfg.StompPersistent = s.GetBool("stomp.persistent", false);
  ops::Log().Debug("STOMP Persistent: {}", cfg.StompPersistent);
  // STOMP's CONNECT headers are sent unescaped: a line break in a login,
  // passcode or topic would add a header of the value's choosing.
  for (auto [key, value] : {std::pair{"stomp.user", &cfg.StompUser}, std::pair{"stomp.password", &cfg.StompPassword},
                            std::pair{"stomp.topic", &cfg.StompTopic}}) {
    // The explicit length of 3 matters: built from the literal alone, the view would end at the
    // NUL and the search would cover only CR and LF. Each offending key gets its own problem,
    // since panicAt does not leave the loop.
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      panicAt(s, key, std::string(key) + " must not contain a carriage return, line feed or NUL character");
    }
  }
}

// Must follow the bus readers, because the default of queue_max_messages depends on OAuthEnabled.
// Its listen.queue_size is in turn an input of applyMemoryLimit.
void readOtherKeys(Config& cfg, const Settings& s) {
  cfg.ListenPort = portSetting(s, "listen.port", 9993);
  cfg.ListenIp = listenAddressSetting(s, "listen.ip", "");
  cfg.ListenAllowedSenders = s.GetStringList("listen.allowed_senders");
  for (const auto& block : cfg.ListenAllowedSenders) {
    // A throwaway set per block, used only for its verdict: each bad block gets a problem of its
    // own, where ParseNetworks would stop at the first. The Config keeps the texts.
    common::NetworkSet check;
    if (Status st = check.Add(block); !st) {
      s.AddProblem("listen.allowed_senders", st.error().Text(), kConfigInvalid);
    }
  }
  // Negative means the kernel's default, as 0 does; the socket takes an int.
  cfg.ListenReceiveBuffer = std::max<int64_t>(s.GetInt("listen.receive_buffer", 4194304), 0);
  // The problem already stops start-up; the value is put back to the default so that it fits an
  // int for whoever inspects the Config.
  if (cfg.ListenReceiveBuffer > INT32_MAX) {
    s.AddProblem("listen.receive_buffer",
                 fmt::format("{} is above the bound of {}", cfg.ListenReceiveBuffer, INT32_MAX),
                 kConfigInvalid);
    cfg.ListenReceiveBuffer = 4194304;
  }
  cfg.ListenQueueSize = countSetting(s, "listen.queue_size", 262144, kMaxQueueSize);
  cfg.ListenSockets = countSetting(s, "listen.sockets", 0, kMaxListenSockets);
  cfg.DestUdp = s.GetStringList("outputs.destinations");
  cfg.Debug = s.GetBool("debug", false);
  cfg.LogLevel = s.GetString("log.level");
  // An empty level means that none was chosen, and passes unchecked.
  if (!cfg.LogLevel.empty() && !ops::ParseLevel(cfg.LogLevel)) {
    s.AddProblem("log.level",
                 fmt::format("\"{}\" is none of panic, fatal, error, warning, info, debug and trace",
                             cfg.LogLevel),
                 kConfigInvalid);
  }
  cfg.LogFormat = s.GetString("log.format", "text");
  if (cfg.LogFormat != "text" && cfg.LogFormat != "json") {
    s.AddProblem("log.format", fmt::format("\"{}\" is neither text nor json", cfg.LogFormat),
                 kConfigInvalid);
  }
  cfg.Verify = s.GetBool("verify", true);
  cfg.Metrics = s.GetBool("metrics.enable", true);
  cfg.MetricsPort = portSetting(s, "metrics.port", 8000);
  cfg.MetricsIp = listenAddressSetting(s, "metrics.ip", "");
  cfg.Profile = s.GetBool("profile.enable", false);
  cfg.ProfilePort = portSetting(s, "profile.port", 3030);
  // The profiler is for the operator at the machine: loopback by default.
  cfg.ProfileIp = listenAddressSetting(s, "profile.ip", "127.0.0.1");
  cfg.WLCG.Producer = s.GetString("wlcg.producer", "cms");
  cfg.WLCG.Type = s.GetString("wlcg.type", "aaa-ng");
  cfg.WLCG.GStreamProducer = s.GetString("wlcg.gstream_producer", "viv-ivovuz-odave");
  cfg.QueueDir = s.GetString("queue_directory", "/var/spool/xrootd-monitoring-corvane/queue");
  cfg.QueueMaxMessages = s.GetInt("queue_max_messages", cfg.OAuthEnabled ? 1000000 : 0);
  cfg.IpMapAll = s.GetString("map.all");
  cfg.IpMap = s.GetStringMap("map");
  // "all" is also a key within "map". Writing it after the map is read makes the value of map.all
  // the one that counts; before it, the assignment of the whole map would discard it.
  if (s.IsSet("map.all")) cfg.IpMap["all"] = cfg.IpMapAll;
  cfg.WLCG.VOs = s.GetStringList("wlcg.vos", DefaultWLCGVOs());
  cfg.WLCG.PathPrefixes = s.GetStringList("wlcg.path_prefixes", DefaultWLCGPathPrefixes());
  cfg.Filter.DropPathPrefixes = s.GetStringList("filter.drop_path_prefixes");
  cfg.Filter.DropVOs = s.GetStringList("filter.drop_vos");
}

// The message-queue input dials its broker's host as written: a host that
// is meant as an IP literal and is none would be looked up as a name, or read
// as another address ("10.1" is 10.0.0.1), and fail or reach the wrong
// broker only once running, retried for ever. Host names are for the
// resolver to judge. A URL that does not parse is reported where it is
// parsed.
void checkInputBrokerHost(Config& cfg, const Settings& s) {
  if (cfg.Input.Type != "rabbitmq" && cfg.Input.Type != "amqp") return;
  std::string host;
  std::string key = "input.broker_url";
  // The input's own URL comes first and amqp.url second; `key` follows the choice, so that a
  // problem names the setting the operator has to change.
  if (!cfg.Input.BrokerURL.empty()) {
    auto u = common::ParseUrl(cfg.Input.BrokerURL);
    if (!u) return;
    host = u->host;
  } else if (cfg.AmqpURL) {
    key = "amqp.url";
    host = cfg.AmqpURL->host;
    // The input reads from the publishing broker, so from its other nodes
    // too unless told otherwise.
    if (!s.IsSet("input.failover_urls")) {
      // Copied only when the key is not set, so an input.failover_urls that is written always
      // replaces the publisher's list.
      for (const auto& u : cfg.AmqpFailoverURLs) cfg.Input.FailoverURLs.push_back(u.String());
    }
  }
  // An empty host passes CheckDialHost. That is the case when neither URL is given, for example
  // with STOMP as the bus.
  if (Status st = common::CheckDialHost(host); !st) {
    s.AddProblem(key, st.error().Text(), kConfigInvalid);
  }
  const std::string fkey = "input.failover_urls";
  // A broker_url that is given but has no host is not blamed on the failover list, hence the last
  // condition.
  if (!cfg.Input.FailoverURLs.empty() && host.empty() && cfg.Input.BrokerURL.empty()) {
    s.AddProblem(fkey, "failover URLs need input.broker_url (or amqp.url), the first node the input dials",
                 kConfigInvalid);
  }
  // URLs copied from amqp.failover_urls were parsed and tested for credentials in
  // readFailoverURLs. Going on would report them a second time, under a key that the operator
  // never wrote.
  if (!s.IsSet(fkey)) return;
  for (const std::string& text : cfg.Input.FailoverURLs) {
    auto u = parseBrokerURL(text);
    if (!u) {
      errorAt(s, fkey, "fatal error parsing the input broker URL: %w", u.error());
      continue;
    }
    checkFailoverURL(s, fkey, *u);
    if (Status st = common::CheckDialHost(u->host); !st) s.AddProblem(fkey, st.error().Text(), kConfigInvalid);
  }
}

// The environment prefix decides the mode; Config::ModeKind turns the same texts into RunMode, so
// the two must be changed together.
std::string modeFor(const std::string& prefix) {
  if (prefix == "CORVANE") return "corvane";
  if (prefix == "COLLECTOR") return "collector";
  return "unknown";
}

}  // namespace

std::vector<std::string> DefaultSearchDirs() {
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr ? home : "";
  // locateFile searches in this order, so the system-wide directory wins over the home directory
  // and the working directory. Without HOME the second entry is a relative path, looked up below
  // the working directory.
  return {"/etc/xrootd-monitoring-corvane/", joinPath(h, ".xrootd-monitoring-corvane"), ".",
          "config/"};
}

const std::string& DefaultOAuthTokenURL() {
  static const std::string url = CORVANE_OAUTH_TOKEN_URL;
  return url;
}

const std::string& DefaultOAuthRegistrationURL() {
  static const std::string url = CORVANE_OAUTH_REGISTRATION_URL;
  return url;
}

Result<common::Url> parseBrokerURL(const std::string& text) {
  // The empty text gives an empty Url and no error, so callers that need a broker must test for
  // that themselves. ParseUrl's reason does not quote the URL, and the added note tells the reader
  // why.
  auto u = common::ParseUrl(text);
  if (!u) return Error::Wrap("%w (URL not shown, it may contain credentials)", u.error());
  return u;
}

// Accepts three forms: nothing, which gives an empty Url; a full URL; and a bare host:port.
// Refusals say that the text is withheld instead of quoting it.
Result<common::Url> parseStompURL(const std::string& text) {
  constexpr std::string_view kHidden = " (URL not shown, it may contain credentials)";
  if (text.empty()) return common::Url{};
  // A single ":" would not tell the forms apart, since "mq.example.org:61613" has one too.
  if (text.find("://") != std::string::npos) {
    auto u = common::ParseUrl(text);
    if (!u) return Error::Wrap(std::string("%w") + std::string(kHidden), u.error());
    if (u->host.empty()) return Error("a STOMP URL needs a host" + std::string(kHidden));
    // The same default applies to every scheme, the TLS ones included. The bare form below has no
    // default: its port is required.
    if (u->port.empty()) u->port = "61613";
    return u;
  }
  // host:port, the broker's address as it is dialled; an IPv6 address in
  // brackets.
  common::Url u;
  u.scheme = "stomp";
  size_t colon;
  if (text.front() == '[') {
    size_t close = text.find(']');
    // For "[2001:db8::1]:61613" the bracket closes at 12 and the colon sits at 13, so the host
    // keeps its brackets and the port starts at 14. The size is tested before text[close + 1] is
    // read.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error("a STOMP address is host:port, with an IPv6 address in brackets" + std::string(kHidden));
    }
    u.host = text.substr(0, close + 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    // The last colon must also be the only one. Otherwise "2001:db8::1" without brackets would be
    // split into the host "2001:db8:" and port 1. A colon at the start means that there is no
    // host.
    if (colon == std::string::npos || colon == 0 || text.find(':') != colon) {
      return Error("a STOMP address is host:port, with an IPv6 address in brackets" + std::string(kHidden));
    }
    u.host = text.substr(0, colon);
  }
  u.port = text.substr(colon + 1);
  // Length and digits are checked before std::stoi, which throws on an empty or overlong number.
  // Five digits reach 99999 at most, which fits an int, and the range test then refuses 65536 and
  // above.
  if (u.port.empty() || u.port.size() > 5 || u.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(u.port) < 1 || std::stoi(u.port) > 65535) {
    return Error("invalid port in the STOMP address" + std::string(kHidden));
  }
  return u;
}

bool StompUsesTLS(const common::Url& url) {
  // A bare host:port gets the scheme "stomp" from parseStompURL and so never uses TLS; asking for
  // it takes a full URL.
  return url.scheme == "stomp+ssl" || url.scheme == "ssl" || url.scheme == "tls";
}

std::string siblingURL(const std::string& url, const std::string& suffix,
                       const std::string& replacement) {
  auto u = common::ParseUrl(url);
  if (!u || u->HostPort().empty()) return {};
  if (u->path.size() < suffix.size() ||
      u->path.compare(u->path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return {};
  }
  u->path = u->path.substr(0, u->path.size() - suffix.size()) + replacement;
  // raw_path holds the escaped form of the old path and would no longer agree with the new one.
  // Query and fragment belonged to the old endpoint.
  u->raw_path.clear();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  return u->String();
}

// memory_limit bounds the queues and the correlation state by shrinking
// their capacities (see memory_limit.h); read after every key it bounds.
void applyMemoryLimit(Config& cfg, const Settings& s) {
  cfg.MemoryLimit = s.GetInt("memory_limit", 0);
  if (cfg.MemoryLimit < 0) {
    s.AddProblem("memory_limit", fmt::format("{} is negative; 0 means no limit", cfg.MemoryLimit),
                 kConfigInvalid);
    // Treated as no limit from here on; the capacities stay as configured.
    cfg.MemoryLimit = 0;
    return;
  }
  StateConfig& st = cfg.State;
  // The members are set by position, so their order must match MemoryPlan. A negative MaxEntries
  // enters the plan as 0.
  const MemoryPlan configured{cfg.ListenQueueSize, st.EnrichmentQueueSize, st.GStreamQueueSize,
                              std::max<int64_t>(st.MaxEntries, 0)};
  Result<MemoryPlan> plan =
      PlanMemory(cfg.MemoryLimit, CorrelationShardCount(st.CorrelationShards), configured);
  if (!plan) {
    s.AddProblem("memory_limit", plan.error().Text(), kConfigInvalid);
    cfg.MemoryLimit = 0;
    return;
  }
  cfg.ListenQueueSize = plan->ListenQueue;
  st.EnrichmentQueueSize = plan->EnrichmentQueue;
  st.GStreamQueueSize = plan->GStreamQueue;
  // Without a limit the configured value is left as it was written, so a negative one is not
  // turned into the 0 used for planning.
  if (cfg.MemoryLimit > 0) st.MaxEntries = plan->MaxEntries;
}

Status readInputToken(Config& cfg, const Settings& s) {
  cfg.Input.TokenLocation = s.GetString("input.token_location");
  // Without OAuth the input shares the publisher's token file unless its own key is set, even to
  // nothing. With OAuth that file holds the publishing token, so the input gets no fallback.
  if (!s.IsSet("input.token_location") && !cfg.OAuthEnabled) cfg.Input.TokenLocation = cfg.AmqpToken;
  if (!cfg.OAuthEnabled) return Ok();
  if (cfg.Input.Type != "rabbitmq" && cfg.Input.Type != "amqp") return Ok();

  // The same choice of broker as in checkInputBrokerHost: the input's own URL, else amqp.url. The
  // two must stay in step, or the credentials would be judged on another URL than the host.
  std::string text = cfg.Input.BrokerURL;
  if (text.empty() && cfg.AmqpURL) text = cfg.AmqpURL->String();
  auto u = parseBrokerURL(text);
  if (!u) {
    return Error(Error::Wrap("fatal error parsing the input broker URL: %w", u.error()).Text(),
                 kConfigError);
  }
  // The OAuth access token is for publishing only; the input needs its own.
  if (u->HasUserInfo() || !cfg.Input.TokenLocation.empty()) return Ok();
  // Reached when the input has neither a login in its URL nor a token file, and so would have
  // nothing to present to the broker.
  return Error(
      "amqp.oauth is enabled, so the rabbitmq input can't use the OAuth publish token: put "
      "credentials in input.broker_url or set input.token_location",
      kConfigPanic);
}

// Runs every reader even after a problem, so that the caller sees all of them along with the
// values used. The Config in the result is therefore fit to run on only when `problems` is empty;
// LoadConfig enforces that.
Loaded InspectConfig(const LoadOptions& opts) {
  Settings s(opts.prefix, opts.env ? opts.env : ProcessEnv());

  // A file that is not there leaves defaults and environment; a file that is
  // there but cannot be read or parsed would silently run something else
  // than the operator wrote, so it stops start-up.
  auto file = locateFile(opts);
  // When no file was found, the reason from locateFile takes the place of the read status, and
  // both failures are handled together below.
  Status read = file ? s.LoadYamlFile(*file) : Status(file.error());
  if (!read) {
    std::error_code ec;
    // `file` is tested first, since there is no path to ask about when locateFile failed. A named
    // file with an unsupported extension therefore ends in the warning, and as a mistake below.
    if (file && fs::exists(*file, ec)) {
      s.AddProblem(Problem{"", "configuration file " + read.error().Text(), kConfigInvalid});
    } else {
      ops::Log().Warning("Unable to read in config file, will check environment for configuration: {}",
                         read.error().Text());
    }
  }

  Loaded out;
  // A file named on the command line that is not read is a mistake, where
  // the search finding none is the ordinary case of a set-up without one.
  if (!read && !opts.path.empty() && s.Problems().empty()) {
    // Settings has only just been created, so a problem at this point can only be the unreadable
    // file from above, which need not be told twice.
    out.mistakes.push_back(fmt::format("configuration file {}: {}; running on defaults and the environment",
                                       opts.path, read.error().Text()));
  }
  Config& cfg = out.config;
  cfg.Mode = modeFor(opts.prefix);
  readInputKeys(cfg, s);
  if (const std::string& t = cfg.Input.Type; !namedInputKind(t)) {
    std::string text = fmt::format("input.type: {:?} is none of udp, file, rabbitmq and amqp; reading UDP", t);
    ops::Log().Warning("{}", text);
    out.mistakes.push_back(std::move(text));
  }
  readStateKeys(cfg, s);
  readStatusKeys(cfg, s);
  readOutputKeys(cfg, s);
  cfg.MQ = s.GetString("mq", "amqp");

  const std::string host = opts.hostname ? *opts.hostname : machineHostname();
  if (cfg.MQ == "amqp") {
    readAMQPKeys(cfg, s, host);
  } else if (cfg.MQ == "stomp") {
    readStompKeys(cfg, s);
  } else {
    // Recorded without returning, so the remaining keys are still read and checked.
    panicAt(s, "mq", "MQ option is not one of the allowed ones (amqp, stomp)");
  }

  readOtherKeys(cfg, s);
  // Needs the queue sizes from both readStateKeys and readOtherKeys; a bounded key read after this
  // point would undo the plan.
  applyMemoryLimit(cfg, s);
  checkInputBrokerHost(cfg, s);
  if (auto st = readInputToken(cfg, s); !st) {
    // The code is carried over because readInputToken fails with either kConfigError or
    // kConfigPanic.
    s.AddProblem(Problem{"input.broker_url", st.error().Text(), st.error().Code()});
  }
  // A key nobody reads is most often a typo of one that is: the run goes on
  // without it, so say which, once, with the key that was likely meant.
  std::vector<std::string> envNames;
  // When the caller supplies an environment but no names, the list stays empty: names from the
  // real process would not belong to the values that were read.
  if (opts.envNames) {
    envNames = opts.envNames();
  } else if (!opts.env) {
    envNames = ProcessEnvNames()();
  }
  for (std::string& text : UnknownKeys(s, opts.prefix, envNames)) {
    ops::Log().Warning("{}", text);
    out.mistakes.push_back(std::move(text));
  }
  // Taken last, after the final AddProblem, so that the result holds every problem.
  out.file = s.FilePath();
  out.settings = s.Values();
  out.problems = s.Problems();
  return out;
}

// Returns the first panic or error in the order recorded, else the first problem, else null: an
// invalid value followed by a panic gives the panic. The pointer refers into `problems` and must
// not outlive it.
const Problem* firstStop(const std::vector<Problem>& problems) {
  for (const auto& p : problems) {
    if (p.code == kConfigPanic || p.code == kConfigError) return &p;
  }
  return problems.empty() ? nullptr : &problems.front();
}

Result<Config> LoadConfig(const LoadOptions& opts) {
  Loaded l = InspectConfig(opts);
  const Problem* stop = firstStop(l.problems);
  if (stop == nullptr) return std::move(l.config);
  // A panic or error is reported alone. Otherwise firstStop found neither, and the texts of all
  // problems are joined, so the operator can correct them in one go.
  if (stop->code != kConfigInvalid) return Error(stop->text, stop->code);
  std::vector<std::string> texts;
  for (const auto& p : l.problems) texts.push_back(p.text);
  return Error(fmt::format("{}", fmt::join(texts, "; ")), kConfigInvalid);
}

Result<Config> ReadConfigWithPathAndPrefix(const std::string& path, const std::string& prefix) {
  LoadOptions opts;
  opts.path = path;
  opts.prefix = prefix;
  return LoadConfig(opts);
}

Result<Config> ReadConfigWithPath(const std::string& path) {
  // The prefix also sets the mode: through modeFor, "CORVANE" makes this a "corvane" run.
  return ReadConfigWithPathAndPrefix(path, "CORVANE");
}

// An empty path makes locateFile search the default directories.
Result<Config> ReadConfig() { return ReadConfigWithPath(""); }

// An unknown type gives UDP, as the warning in InspectConfig announces.
InputKind KindOf(const InputConfig& input) { return namedInputKind(input.Type).value_or(InputKind::UDP); }

OutputKind KindOf(const OutputConfig& output) {
  if (output.Type == "file") return OutputKind::File;
  if (output.Type == "both") return OutputKind::Both;
  // Covers "mq" and the empty text; readOutputKeys records a problem for anything else.
  return OutputKind::Queue;
}

RunMode Config::ModeKind() const {
  if (Mode == "collector") return RunMode::Collector;
  if (Mode == "corvane") return RunMode::Corvane;
  return RunMode::Unknown;
}

BusKind Config::Bus() const {
  if (MQ == "amqp") return BusKind::AMQP;
  if (MQ == "stomp") return BusKind::STOMP;
  // A Config from LoadConfig does not get here, since InspectConfig records a stop for any other
  // `mq`; one taken straight from InspectConfig can.
  return BusKind::None;
}

}  // namespace corvane::config
