#include "app/config_check.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "common/networks.h"
#include "common/url.h"
#include "input/udp_listener.h"
#include "ops/endpoints.h"

namespace corvane::app {

namespace {

namespace fs = std::filesystem;

using config::Config;

std::string envName(const std::string& prefix, const std::string& key) {
  std::string name = prefix.empty() ? "" : prefix + "_";
  for (char c : key) {
    name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

std::string whereFrom(const config::SettingValue& v, const std::string& prefix) {
  if (v.source == config::Source::Environment) return "environment " + envName(prefix, v.key);
  return std::string(config::SourceName(v.source));
}

// Keys whose value the loader corrects (a count below 1 means its default,
// a window or interval out of range, a path replaced under OAuth, a value
// derived from another key): what the run uses can differ from what was read.
std::optional<std::string> usedValue(const Config& c, const std::string& key) {
  using Get = std::function<std::string(const Config&)>;
  auto num = [](int64_t Config::*f) -> Get { return [f](const Config& c) { return std::to_string(c.*f); }; };
  auto state = [](int64_t config::StateConfig::*f) -> Get {
    return [f](const Config& c) { return std::to_string(c.State.*f); };
  };
  static const std::pair<const char*, Get> kCorrected[] = {
      {"state.dns_cache_ttl", state(&config::StateConfig::DNSCacheTTL)},
      {"state.dns_timeout", state(&config::StateConfig::DNSTimeout)},
      {"state.enrichment_workers", state(&config::StateConfig::EnrichmentWorkers)},
      {"state.enrichment_queue_size", state(&config::StateConfig::EnrichmentQueueSize)},
      {"state.gstream_workers", state(&config::StateConfig::GStreamWorkers)},
      {"state.gstream_queue_size", state(&config::StateConfig::GStreamQueueSize)},
      {"listen.receive_buffer", num(&Config::ListenReceiveBuffer)},
      {"listen.queue_size", num(&Config::ListenQueueSize)},
      {"listen.sockets", num(&Config::ListenSockets)},
      {"amqp.confirm_window", num(&Config::AmqpConfirmWindow)},
      {"amqp.oauth.report_interval", num(&Config::OAuthReportInterval)},
      {"amqp.oauth.report_health",
       [](const Config& c) { return std::string(c.OAuthReportHealth ? "true" : "false"); }},
      {"amqp.token_location", [](const Config& c) { return c.AmqpToken; }},
      {"input.topic", [](const Config& c) { return c.Input.Topic; }},
      {"input.token_location", [](const Config& c) { return c.Input.TokenLocation; }},
  };
  for (const auto& [k, get] : kCorrected) {
    if (key == k) return get(c);
  }
  return std::nullopt;
}

std::string errnoText(int err) { return std::strerror(err); }

// Access is tested as the user running the check: the service's
// ExecStartPre runs as the service user, so it tests what the run will have.
std::optional<std::string> accessProblem(const std::string& path, int mode) {
  if (::access(path.c_str(), mode) == 0) return std::nullopt;
  return errnoText(errno);
}

// The nearest directory above `path` that exists ("." for a relative name).
fs::path existingParent(const fs::path& path) {
  std::error_code ec;
  fs::path p = path.parent_path();
  while (!p.empty() && !fs::exists(p, ec)) p = p.parent_path();
  return p.empty() ? fs::path(".") : p;
}

// The process that holds a local port, as /proc tells it to this user: a
// pid and its program name, or nothing when the holder cannot be seen.
struct Holder {
  int pid = 0;
  std::string program;
};

std::optional<Holder> portHolder(int port, bool udp) {
  std::vector<std::string> inodes;
  const std::string kind = udp ? "udp" : "tcp";
  for (const std::string& table : {"/proc/net/" + kind, "/proc/net/" + kind + "6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || inode.empty() || inode == "0") continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      if (!udp && state != "0A") continue;  // only a listening TCP socket holds the port
      inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return std::nullopt;
  // Processes come and go during the walk: every step takes an error code
  // (the throwing increments of a range-for would end the check).
  std::error_code ec;
  const fs::directory_iterator end;
  for (fs::directory_iterator proc("/proc", ec); !ec && proc != end; proc.increment(ec)) {
    const fs::path dir = proc->path();
    const std::string pid = dir.filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(dir / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (link_ec || std::find(inodes.begin(), inodes.end(), target) == inodes.end()) continue;
      Holder h{std::atoi(pid.c_str()), ""};
      std::string exe = fs::read_symlink(dir / "exe", link_ec).filename().string();
      if (!link_ec) {
        h.program = exe;
      } else {
        std::ifstream(dir / "comm") >> h.program;
      }
      return h;
    }
  }
  return std::nullopt;
}

// A running collector holds its own ports: checking a changed configuration
// before restarting it must not fail on them, since the restart frees them.
bool heldByCollector(const Holder& h) {
  return h.program.rfind("corvane-collect", 0) == 0;  // comm is cut to 15 characters
}

class Checker {
 public:
  explicit Checker(const Config& cfg) : cfg_(cfg) {}

  CheckResult Run() {
    checkInput();
    checkOutputs();
    checkEndpoints();
    return std::move(r_);
  }

 private:
  void problem(std::string text) { r_.problems.push_back(std::move(text)); }
  void warning(std::string text) { r_.warnings.push_back(std::move(text)); }

  void readableFile(const std::string& key, const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return problem(fmt::format("{}: {} does not exist", key, path));
    if (fs::is_directory(path, ec)) {
      return problem(fmt::format("{}: {} is a directory, not a file", key, path));
    }
    if (auto e = accessProblem(path, R_OK)) {
      problem(fmt::format("{}: {} cannot be read: {}", key, path, *e));
    }
  }

  // A file the run writes: it must be writable, or, when it is not there yet,
  // its directory must exist and take new files (`make_parents`: the run
  // makes missing directories, so the nearest existing one must).
  void writableFile(const std::string& key, const std::string& path, bool make_parents) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      if (fs::is_directory(path, ec)) {
        return problem(fmt::format("{}: {} is a directory, not a file", key, path));
      }
      if (auto e = accessProblem(path, W_OK)) {
        problem(fmt::format("{}: {} cannot be written: {}", key, path, *e));
      }
      return;
    }
    fs::path dir = fs::path(path).parent_path();
    if (dir.empty()) dir = ".";
    if (make_parents) dir = existingParent(path);
    if (!fs::exists(dir, ec)) {
      return problem(fmt::format("{}: the directory {} of {} does not exist", key, dir.string(), path));
    }
    if (!fs::is_directory(dir, ec)) {
      return problem(fmt::format("{}: {} cannot be created: {} is not a directory", key, path, dir.string()));
    }
    if (auto e = accessProblem(dir, W_OK | X_OK)) {
      problem(fmt::format("{}: {} cannot be created: directory {}: {}", key, path, dir.string(), *e));
    }
  }

  // A directory the run makes when missing (one level) and writes into.
  void writableDir(const std::string& key, const std::string& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      if (!fs::is_directory(path, ec)) {
        return problem(fmt::format("{}: {} is not a directory", key, path));
      }
      if (auto e = accessProblem(path, W_OK | X_OK)) {
        problem(fmt::format("{}: {} cannot be written: {}", key, path, *e));
      }
      return;
    }
    writableFile(key, path, false);
  }

  // A URL the run dials: it parses, has a host and one of `schemes`.
  void dialable(const std::string& key, const std::string& text,
                std::initializer_list<const char*> schemes) {
    auto u = common::ParseUrl(text);
    if (!u) return problem(fmt::format("{}: the URL does not parse: {}", key, u.error()));
    bool known = false;
    for (const char* s : schemes) known = known || u->scheme == s;
    if (!known) {
      return problem(fmt::format("{}: scheme \"{}\" is not one of {}", key, u->scheme,
                                 fmt::join(schemes, ", ")));
    }
    if (u->Hostname().empty()) problem(fmt::format("{}: the URL names no host", key));
  }

  // A port that could not be bound: a problem, unless a running collector
  // holds it; the holder is named when it can be seen.
  void portTaken(const std::string& key, const std::string& error, int port, bool udp) {
    std::optional<Holder> h = portHolder(port, udp);
    if (h && heldByCollector(*h)) {
      return warning(fmt::format("{}: {} {} is held by a running corvane-collector (pid {}); a restart frees it",
                                 key, udp ? "UDP port" : "port", port, h->pid));
    }
    if (h) return problem(fmt::format("{}: {} (held by pid {}, {})", key, error, h->pid, h->program));
    problem(fmt::format("{}: {}", key, error));
  }

  void checkInput() {
    const std::string& type = cfg_.Input.Type;
    const config::InputKind kind = config::KindOf(cfg_.Input);
    if (kind == config::InputKind::File) {
      if (cfg_.Input.Path.empty()) return problem("input.path: input.type is file but no input.path is given");
      return readableFile("input.path", cfg_.Input.Path);
    }
    if (kind == config::InputKind::MessageQueue) {
      std::string url = cfg_.Input.BrokerURL;
      if (url.empty() && cfg_.AmqpURL) url = cfg_.AmqpURL->String();
      if (url.empty()) return problem("input.broker_url: input.type is " + type + " but no broker URL is given (input.broker_url or amqp.url)");
      dialable("input.broker_url", url, {"amqp", "amqps"});
      for (const std::string& u : cfg_.Input.FailoverURLs) dialable("input.failover_urls", u, {"amqp", "amqps"});
      return;
    }
    // UDP: bound and released exactly as the run binds it, once the address
    // itself is sound (its error would otherwise read as the port's). An
    // address that is none has been listed by the loader already.
    if (!common::CheckListenAddress(cfg_.ListenIp)) return;
    if (Status a = input::CheckListenHost(cfg_.ListenIp, static_cast<int>(cfg_.ListenPort)); !a) {
      return problem("listen.ip: " + a.error().Text());
    }
    auto udp = input::NewUDPListener(cfg_.ListenIp, static_cast<int>(cfg_.ListenPort),
                                     static_cast<int>(cfg_.ListenReceiveBuffer), 1);
    if (Status s = udp->Start(); !s) {
      portTaken("listen.port", s.error().Text(), static_cast<int>(cfg_.ListenPort), true);
    } else {
      (void)udp->Stop();
    }
  }

  void checkOutputs() {
    const std::string& kind = cfg_.Output.Type;
    if (kind == "file" || kind == "both") {
      if (cfg_.Output.Path.empty()) {
        problem(fmt::format("output.path: output.type is {} but no output.path is given", kind));
      } else {
        writableFile("output.path", cfg_.Output.Path, false);
      }
    }
    if (!kind.empty() && kind != "mq" && kind != "both") return;

    // The durable queue keeps two databases beside each other.
    writableDir("queue_directory", cfg_.QueueDir);
    writableDir("queue_directory", cfg_.QueueDir + "-inflight");
    if (cfg_.Bus() == config::BusKind::AMQP) checkAMQP();
    if (cfg_.Bus() == config::BusKind::STOMP) checkSTOMP();
  }

  void checkAMQP() {
    if (!cfg_.AmqpURL || cfg_.AmqpURL->Empty()) {
      warning(fmt::format("amqp.url: none given, so nothing is published: messages wait in {}",
                          cfg_.QueueDir));
    } else {
      dialable("amqp.url", cfg_.AmqpURL->String(), {"amqp", "amqps"});
    }
    for (const common::Url& u : cfg_.AmqpFailoverURLs) dialable("amqp.failover_urls", u.String(), {"amqp", "amqps"});
    if (!cfg_.OAuthEnabled) {
      // A token file is optional; one that is there must be readable.
      std::error_code ec;
      if (fs::exists(cfg_.AmqpToken, ec)) readableFile("amqp.token_location", cfg_.AmqpToken);
      return;
    }
    dialable("amqp.oauth.token_url", cfg_.OAuthTokenURL, {"https", "http"});
    dialable("amqp.oauth.registration_url", cfg_.OAuthRegistrationURL, {"https", "http"});
    if (cfg_.OAuthReportHealth) dialable("amqp.oauth.report_url", cfg_.OAuthReportURL, {"https", "http"});
    // The OAuth flow writes the token, its key and its registration state.
    writableFile("amqp.token_location", cfg_.AmqpToken, true);
    writableFile("amqp.oauth.private_key_file", cfg_.OAuthPrivateKeyFile, true);
    writableFile("amqp.oauth.state_file", cfg_.OAuthStateFile, true);
    if (!cfg_.OAuthBootstrapTokenFile.empty()) {
      readableFile("amqp.oauth.bootstrap_token_file", cfg_.OAuthBootstrapTokenFile);
      if (!cfg_.OAuthBootstrapToken.empty()) {
        warning("amqp.oauth.bootstrap_token: ignored, since amqp.oauth.bootstrap_token_file is given");
      }
    }
  }

  void checkSTOMP() {
    if (!cfg_.StompURL || cfg_.StompURL->Empty()) {
      warning(fmt::format("stomp.url: none given, so nothing is published: messages wait in {}",
                          cfg_.QueueDir));
    } else if (cfg_.StompURL->Hostname().empty()) {
      problem("stomp.url: the URL names no host");
    }
    if (cfg_.StompCert.empty() != cfg_.StompCertKey.empty()) {
      problem("stomp.cert, stomp.certkey: a client certificate needs both the certificate and its key");
    }
    if (!cfg_.StompCert.empty()) readableFile("stomp.cert", cfg_.StompCert);
    if (!cfg_.StompCertKey.empty()) readableFile("stomp.certkey", cfg_.StompCertKey);
  }

  void checkEndpoints() {
    if (cfg_.Metrics && common::CheckListenAddress(cfg_.MetricsIp)) {  // a bad address is listed by the loader
      if (Status s = ops::ProbeListen(cfg_.MetricsIp, static_cast<int>(cfg_.MetricsPort)); !s) {
        portTaken("metrics.port", s.error().Text(), static_cast<int>(cfg_.MetricsPort), false);
      }
    }
    if (!cfg_.Profile) return;
    if (cfg_.Metrics && cfg_.ProfilePort == cfg_.MetricsPort) {
      return problem(fmt::format("profile.port: {} is metrics.port too", cfg_.ProfilePort));
    }
    if (!common::CheckListenAddress(cfg_.ProfileIp)) return;  // listed by the loader
    if (Status s = ops::ProbeListen(cfg_.ProfileIp, static_cast<int>(cfg_.ProfilePort)); !s) {
      portTaken("profile.port", s.error().Text(), static_cast<int>(cfg_.ProfilePort), false);
    }
  }

  const Config& cfg_;
  CheckResult r_;
};

void appendList(std::string& out, const char* title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += fmt::format("{}:\n", title);
  for (const auto& i : items) out += fmt::format("  - {}\n", i);
}

}  // namespace

CheckResult checkEnvironment(const Config& cfg) { return Checker(cfg).Run(); }

int RunConfigCheck(const config::LoadOptions& opts, std::string& out) {
  config::Loaded loaded = config::InspectConfig(opts);

  out += loaded.file.empty()
             ? "configuration file: none found; defaults and environment only\n"
             : fmt::format("configuration file: {}\n", loaded.file);
  out += "settings (value, then where it came from):\n";
  for (const auto& v : loaded.settings) {
    std::string used;
    if (auto u = usedValue(loaded.config, v.key); u && *u != v.value) {
      used = fmt::format("; used: {}", u->empty() ? "\"\"" : *u);
    }
    out += fmt::format("  {} = {} ({}{})\n", v.key, v.value.empty() ? "\"\"" : v.value,
                       whereFrom(v, opts.prefix), used);
  }

  CheckResult env = checkEnvironment(loaded.config);
  std::vector<std::string> problems;
  for (const auto& p : loaded.problems) problems.push_back(p.text);
  problems.insert(problems.end(), loaded.mistakes.begin(), loaded.mistakes.end());
  problems.insert(problems.end(), env.problems.begin(), env.problems.end());
  appendList(out, "problems", problems);
  appendList(out, "warnings", env.warnings);

  if (problems.empty()) {
    out += "configuration check passed\n";
    return 0;
  }
  out += fmt::format("configuration check failed: {} problem{}\n", problems.size(),
                     problems.size() == 1 ? "" : "s");
  return 1;
}

}  // namespace corvane::app
