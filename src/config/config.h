// The collector's one configuration record and its loader: built-in
// defaults, a YAML file and environment variables (PREFIX_KEY), checked and
// clamped once at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/url.h"
#include "config/defaults.h"
#include "config/settings.h"

namespace corvane::config {

struct InputConfig {
  std::string Type;
  std::string Host;
  int64_t Port = 0;
  int64_t BufferSize = 0;
  std::string BrokerURL;
  std::string Topic;
  std::string Queue;
  std::string Subscription;
  bool Base64Encoded = false;
  std::string Path;
  bool Follow = false;
  std::string TokenLocation;
  // More nodes of the input's broker (a cluster), tried in turn after
  // BrokerURL when its connection or consumer is lost; the login of
  // BrokerURL (or of the token file) applies to each. When the input reads
  // from amqp.url, amqp.failover_urls unless set.
  std::vector<std::string> FailoverURLs;

  bool operator==(const InputConfig&) const = default;
};

struct StateConfig {
  int64_t EntryTTL = 0;  // seconds
  int64_t MaxEntries = 0;
  bool EnableDNSEnrichment = false;
  int64_t DNSCacheTTL = 0;  // seconds
  int64_t DNSTimeout = 0;   // seconds
  int64_t EnrichmentWorkers = 0;
  int64_t EnrichmentQueueSize = 0;
  int64_t GStreamWorkers = 0;
  int64_t GStreamQueueSize = 0;
  int64_t CorrelationShards = 0;  // 0: chosen from the machine's cores

  bool operator==(const StateConfig&) const = default;
};

// The per-server status page and its series.
struct StatusConfig {
  int64_t MaxServers = 0;        // servers listed; later ones are counted as "other"
  int64_t StaleAfter = 0;        // seconds without a packet before a server shows as stale
  bool PerServerMetrics = false;  // per-server series on /metrics

  bool operator==(const StatusConfig&) const = default;
};

struct OutputConfig {
  std::string Type;
  std::string Path;

  bool operator==(const OutputConfig&) const = default;
};

struct WLCGConfig {
  std::vector<std::string> VOs;
  std::vector<std::string> PathPrefixes;
  std::string Producer;
  std::string Type;
  std::string GStreamProducer;

  bool operator==(const WLCGConfig&) const = default;
};

struct FilterConfig {
  std::vector<std::string> DropPathPrefixes;
  std::vector<std::string> DropVOs;

  bool operator==(const FilterConfig&) const = default;
};

// What the texts of a configuration name, for the code that branches on
// them; the texts themselves stay as configured (they are shown, checked
// and reported as written).
enum class InputKind { UDP, File, MessageQueue };  // Input.Type
enum class OutputKind { Queue, File, Both };      // Output.Type
enum class BusKind { None, AMQP, STOMP };          // MQ
enum class RunMode { Collector, Corvane, Unknown };  // Mode

// "file" is a capture file, "rabbitmq" or "amqp" the message-queue reader;
// anything else, the empty text included, is UDP.
InputKind KindOf(const InputConfig& input);
// "file" and "both" as named; "mq", the empty text and anything else (which
// the loader refuses) the queue alone.
OutputKind KindOf(const OutputConfig& output);

struct Config {
  InputConfig Input;
  StateConfig State;
  StatusConfig StatusPage;
  OutputConfig Output;
  WLCGConfig WLCG;
  std::string Mode;  // "collector", "corvane" or "unknown"
  std::string MQ;    // "amqp" or "stomp"

  RunMode ModeKind() const;
  BusKind Bus() const;
  std::optional<common::Url> AmqpURL;  // absent unless MQ is "amqp"
  std::string AmqpExchange;
  std::string AmqpExchangeCache;
  std::string AmqpExchangeTCP;
  std::string AmqpExchangeTPC;
  std::string AmqpExchangeWLCG;
  std::string AmqpExchangeWLCGCache;
  std::string AmqpExchangeWLCGTPC;
  std::string AmqpToken;
  int64_t AmqpPublishWorkers = 0;
  int64_t AmqpConfirmWindow = 0;
  bool AmqpPersistent = false;  // delivery mode 2 instead of transient messages
  // More nodes of the same broker (a cluster): the workers are spread over
  // AmqpURL and these, and move on to the next when a connection fails. No
  // credentials of their own: AmqpURL's, or the token file's, apply.
  std::vector<common::Url> AmqpFailoverURLs;
  int64_t ListenPort = 0;
  std::string ListenIp;
  std::vector<std::string> ListenAllowedSenders;  // CIDR blocks; empty: every sender
  int64_t ListenReceiveBuffer = 0;  // bytes; 0: the kernel's default
  int64_t ListenQueueSize = 0;      // datagrams held for the packet loop
  int64_t ListenSockets = 0;        // sockets read in parallel; 0: chosen by the core count
  // Bytes the queues and the correlation state together stay below; 0: no
  // limit. When set, the loader has already lowered ListenQueueSize, the
  // state's queue sizes and MaxEntries to fit (memory_limit.h).
  int64_t MemoryLimit = 0;
  std::vector<std::string> DestUdp;
  bool Debug = false;
  // Empty: the level Debug decides (debug, else warning); otherwise a level
  // name ParseLevel reads.
  std::string LogLevel;
  std::string LogFormat = "text";  // "text" (logfmt) or "json"
  bool Verify = false;
  std::string StompUser;
  std::string StompPassword;
  std::optional<common::Url> StompURL;  // absent unless MQ is "stomp"
  std::string StompTopic;
  bool Metrics = false;
  int64_t MetricsPort = 0;
  std::string MetricsIp;  // empty: every local address
  bool Profile = false;
  int64_t ProfilePort = 0;
  std::string ProfileIp;  // address of the profiling listener; empty: every address
  std::string StompCert;
  std::string StompCertKey;
  int64_t StompMaxInFlight = kDefaultStompMaxInFlight;  // SENDs awaiting their receipt at once
  bool StompPersistent = false;  // "persistent:true" on every SEND: kept over a broker restart
  std::string QueueDir;
  int64_t QueueMaxMessages = 0;  // 0 or less: no bound
  std::string IpMapAll;
  std::map<std::string, std::string> IpMap;
  FilterConfig Filter;
  bool OAuthEnabled = false;
  std::string OAuthTokenURL;
  std::string OAuthRegistrationURL;
  std::string OAuthBootstrapToken;
  std::string OAuthBootstrapTokenFile;
  std::string OAuthPrivateKeyFile;
  std::string OAuthStateFile;
  std::vector<std::string> OAuthScopes;
  std::string OAuthClientName;
  std::string OAuthAssertionAudience;  // the client assertion's "aud"; empty: OAuthTokenURL
  bool OAuthReportHealth = false;
  std::string OAuthReportURL;
  int64_t OAuthReportInterval = 0;  // seconds

  bool operator==(const Config&) const = default;
};

// Where and how a load looks; the defaults are the real process's.
struct LoadOptions {
  std::string path;    // empty: search `search_dirs`
  std::string prefix;  // environment prefix, also decides Mode
  std::vector<std::string> search_dirs;  // empty: DefaultSearchDirs()
  EnvLookup env;                         // empty: the process environment
  // The variables there are, to find those that name no key; empty: the
  // process environment's when `env` is empty too, else none.
  EnvNames envNames;
  std::optional<std::string> hostname;   // unset: the machine's host name
};

// "/etc/xrootd-monitoring-corvane/", "$HOME/.xrootd-monitoring-corvane", ".", "config/".
std::vector<std::string> DefaultSearchDirs();

// The default OAuth endpoints, fixed at build time.
const std::string& DefaultOAuthTokenURL();
const std::string& DefaultOAuthRegistrationURL();

// A load with everything it used and everything it found wrong.
struct Loaded {
  Config config;                       // usable only when `problems` is empty
  std::string file;                    // the file read; empty when none was
  std::vector<SettingValue> settings;  // every key read, in reading order, secrets hidden
  std::vector<Problem> problems;       // in the order found; texts free of secrets
  // Mistakes a start goes on with, each warned about once, saying what is
  // used instead (a named file that is not there: defaults and the
  // environment; an input type nobody knows: UDP; a key nobody reads:
  // nothing, with the key probably meant). A check lists them as problems:
  // they are what the operator did not mean.
  std::vector<std::string> mistakes;
};

// Loads the configuration and keeps going past problems, so that all of them
// can be reported at once.
Loaded InspectConfig(const LoadOptions& opts);

// The problem that decides how start-up stops: the first panic-level or
// error stop, else the first problem; null when there is none.
const Problem* firstStop(const std::vector<Problem>& problems);

// Loads the configuration. A returned error carries kConfigPanic,
// kConfigError or kConfigInvalid and a text free of passwords and tokens:
// the deciding stop's text, or all invalid values joined by "; ".
Result<Config> LoadConfig(const LoadOptions& opts);

// The real loader with the process environment: `path` empty means search.
Result<Config> ReadConfigWithPathAndPrefix(const std::string& path, const std::string& prefix);
// Both forward with the prefix "CORVANE".
Result<Config> ReadConfigWithPath(const std::string& path);
Result<Config> ReadConfig();

// Parses a broker URL; the error never shows the URL, since it may hold a password.
// A STOMP broker address: host:port (IPv6 in brackets, scheme "stomp" in the
// result) or a URL such as stomp://host:port; stomp+ssl://, ssl:// and
// tls:// mean TLS (StompUsesTLS). Errors never quote the text.
Result<common::Url> parseStompURL(const std::string& text);
bool StompUsesTLS(const common::Url& url);
Result<common::Url> parseBrokerURL(const std::string& text);

// The neighbouring endpoint of `url`: its path with `suffix` replaced by
// `replacement`, no query or fragment. Empty when `url` does not parse, has no
// host or its path does not end with `suffix`.
std::string siblingURL(const std::string& url, const std::string& suffix,
                       const std::string& replacement);

// The last step of loading: the input side's token location and its check of
// the input broker's credentials under OAuth.
Status readInputToken(Config& cfg, const Settings& s);

}  // namespace corvane::config
