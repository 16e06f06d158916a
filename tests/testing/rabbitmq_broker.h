// A private RabbitMQ broker for tests, started and stopped through
// scripts/rabbitmq/, so every test binary starts brokers the same way: one
// per binary (a GoogleTest environment) or per suite (SetUpTestSuite).
//
//   // in the test .cpp: one broker for every test of this binary
//   const auto* const kBroker = ::testing::AddGlobalTestEnvironment(
//       new corvane::testing::RabbitMqEnvironment("bus"));
//   ...
//   corvane::testing::RabbitMqBroker& b = corvane::testing::RabbitMqEnvironment::Broker();
//   b.amqp_port(); b.Ctl({"close_all_connections", "fault test"});
//
// Register such a binary with corvane_broker_test (CMakeLists.txt), which
// runs it as one process: with one process per test each would boot its own.
// A broker that fails to start is a test failure carrying the script's
// message (the reason and the broker log's tail), never a skip. The broker is
// stopped by PID when the binary ends, and by the script's watchdog when the
// binary dies without ending (a crash, a kill -9, a timeout).
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace corvane::testing {

// What a broker runs with. Each field is an environment setting of
// start-rabbitmq.sh (see its header).
struct RabbitMqOptions {
  // RMQ_PLUGINS: comma or blank separated; "none" for AMQP only.
  std::string plugins = "rabbitmq_stomp";
  // RMQ_EXTRA_CONF: rabbitmq.conf lines, e.g. the auth_oauth2.* settings.
  std::string extra_conf;
  // Any other RMQ_* setting (RMQ_SCHEDULERS, RMQ_LOG_LEVEL, RMQ_TIMEOUT ...).
  std::vector<std::pair<std::string, std::string>> env;
};

// The exit status and the merged stdout and stderr of a command.
struct CommandResult {
  int status = -1;  // the exit code; -1 when it could not run or was killed
  std::string output;
  bool ok() const { return status == 0; }
};

namespace rabbitmq_detail {

// scripts/rabbitmq of this source tree: CORVANE_RMQ_SCRIPTS when set, else
// found from this header's own path, else relative to the working directory.
inline std::string ScriptsDir() {
  if (const char* d = std::getenv("CORVANE_RMQ_SCRIPTS"); d && *d) return d;
  std::filesystem::path here(__FILE__);
  if (here.is_absolute()) {
    auto d = here.parent_path().parent_path().parent_path() / "scripts" / "rabbitmq";
    if (std::filesystem::exists(d / "start-rabbitmq.sh")) return d.string();
  }
  return "scripts/rabbitmq";
}

// Runs `args` with the current environment plus `extra`, and collects what
// it prints. posix_spawn rather than fork: test binaries have threads.
inline CommandResult Run(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  CommandResult r;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool overridden = false;
    for (const auto& [k, v] : extra) {
      if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') overridden = true;
    }
    if (!overridden) env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text(args);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.output = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    r.output = argv_text[0] + ": " + std::strerror(err);
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// KEY=VALUE lines, as the scripts print them and write ports.env.
inline std::map<std::string, std::string> ParseEnv(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (line.starts_with("RMQ_") && eq != std::string_view::npos) {
      out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace rabbitmq_detail

class RabbitMqBroker {
 public:
  // Starts a fresh broker named PREFIX-PID (unique on the machine while this
  // process lives). On failure returns null and puts the script's message in
  // `*error`.
  static std::unique_ptr<RabbitMqBroker> Start(std::string_view prefix, const RabbitMqOptions& options,
                                               std::string* error) {
    std::unique_ptr<RabbitMqBroker> b(new RabbitMqBroker);
    b->name_ = std::string(prefix) + "-" + std::to_string(::getpid());
    b->env_ = options.env;
    b->env_.emplace_back("RMQ_PLUGINS", options.plugins.empty() ? "none" : options.plugins);
    b->env_.emplace_back("RMQ_EXTRA_CONF", options.extra_conf);
    b->env_.emplace_back("RMQ_OWNER_PID", std::to_string(::getpid()));
    if (!b->Launch({}, error)) return nullptr;
    return b;
  }

  RabbitMqBroker(const RabbitMqBroker&) = delete;
  RabbitMqBroker& operator=(const RabbitMqBroker&) = delete;
  ~RabbitMqBroker() { Stop(keep_dir_ ? StopMode::kKeepDir : StopMode::kWipe); }

  const std::string& name() const { return name_; }
  const std::string& dir() const { return Get("RMQ_DIR"); }
  int amqp_port() const { return Port("RMQ_AMQP_PORT"); }
  int amqps_port() const { return Port("RMQ_AMQPS_PORT"); }
  int stomp_port() const { return Port("RMQ_STOMP_PORT"); }    // 0 without rabbitmq_stomp
  int stomps_port() const { return Port("RMQ_STOMPS_PORT"); }  // 0 without rabbitmq_stomp
  const std::string& ca() const { return Get("RMQ_CA"); }
  const std::string& client_cert() const { return Get("RMQ_CLIENT_CERT"); }
  const std::string& client_key() const { return Get("RMQ_CLIENT_KEY"); }
  // The user a STOMP client presenting client_cert() over TLS logs in as.
  const std::string& client_user() const { return Get("RMQ_CLIENT_USER"); }
  // A CA that signed nothing the broker presents.
  const std::string& untrusted_ca() const { return Get("RMQ_UNTRUSTED_CA"); }
  const std::string& log_path() const { return Get("RMQ_LOG"); }
  // The broker's beam.smp; it changes with Restart.
  pid_t pid() const { return static_cast<pid_t>(Port("RMQ_PID")); }
  // Any line of ports.env, empty when absent.
  const std::string& Get(const std::string& key) const {
    static const std::string kNone;
    auto it = values_.find(key);
    return it == values_.end() ? kNone : it->second;
  }
  // guest/guest on virtual host "/".
  std::string AmqpUrl() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(amqp_port()) + "/"; }
  std::string AmqpsUrl() const { return "amqps://guest:guest@localhost:" + std::to_string(amqps_port()) + "/"; }

  // rabbitmqctl with this broker's environment, e.g.
  // Ctl({"set_vm_memory_high_watermark", "0"}). About 0.75 s a call.
  CommandResult Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"bash", rabbitmq_detail::ScriptsDir() + "/rabbitmqctl.sh", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return rabbitmq_detail::Run(argv, env_);
  }

  // SIGKILL of the broker: a crash. Restart brings it back on the same data.
  void Kill() {
    if (pid_t p = pid(); p > 0) {
      ::kill(p, SIGKILL);
      for (int i = 0; i < 100 && ::kill(p, 0) == 0 && !IsZombie(p); ++i) ::usleep(50'000);
    }
  }

  // Stops the broker if it runs and starts it again with the same data and
  // ports. On failure returns false with the script's message in `*error`.
  bool Restart(std::string* error) { return Launch({"restart"}, error); }

  enum class StopMode { kWipe, kKeepDir };
  // Stops the broker, its epmd and its watchdog. kWipe also removes the
  // broker's directory. Safe to call twice.
  CommandResult Stop(StopMode mode = StopMode::kWipe) {
    if (stopped_) return CommandResult{0, {}};
    std::vector<std::string> argv{"bash", rabbitmq_detail::ScriptsDir() + "/stop-rabbitmq.sh"};
    if (mode == StopMode::kWipe) argv.push_back("--wipe");
    argv.push_back(name_);
    CommandResult r = rabbitmq_detail::Run(argv, env_);
    stopped_ = r.ok();
    return r;
  }
  // Keep the directory (logs, data) when the destructor stops the broker.
  void KeepDirOnStop() { keep_dir_ = true; }

 private:
  RabbitMqBroker() = default;

  bool Launch(std::vector<std::string> mode, std::string* error) {
    std::vector<std::string> argv{"bash", rabbitmq_detail::ScriptsDir() + "/start-rabbitmq.sh"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.push_back(name_);
    CommandResult r = rabbitmq_detail::Run(argv, env_);
    auto printed = rabbitmq_detail::ParseEnv(r.output);
    std::string file;
    if (r.ok() && printed.count("RMQ_DIR")) {
      std::ifstream in(printed["RMQ_DIR"] + "/ports.env");
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    values_ = rabbitmq_detail::ParseEnv(file);
    if (!r.ok() || values_.empty() || amqp_port() == 0 || pid() <= 0) {
      if (error) {
        *error = "start-rabbitmq.sh " + (mode.empty() ? std::string() : mode[0] + " ") + name_ +
                 " failed (exit " + std::to_string(r.status) + "):\n" + r.output;
      }
      stopped_ = true;  // the script stops what it started when it fails
      return false;
    }
    stopped_ = false;
    return true;
  }

  int Port(const std::string& key) const {
    const std::string& v = Get(key);
    return v.empty() ? 0 : std::atoi(v.c_str());
  }

  static bool IsZombie(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(") ");
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
  }

  std::string name_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::map<std::string, std::string> values_;
  bool stopped_ = true;
  bool keep_dir_ = false;
};

// One broker for every test of a binary: started before the first test,
// stopped after the last. If any test failed, the broker's directory (its
// log, its data) is kept and its path printed.
class RabbitMqEnvironment : public ::testing::Environment {
 public:
  explicit RabbitMqEnvironment(std::string prefix, RabbitMqOptions options = {})
      : prefix_(std::move(prefix)), options_(std::move(options)) {}

  void SetUp() override {
    std::string error;
    broker_ = RabbitMqBroker::Start(prefix_, options_, &error);
    Current() = broker_.get();
    if (!broker_) GTEST_FAIL() << error;
  }

  void TearDown() override {
    Current() = nullptr;
    if (!broker_) return;
    bool keep = ::testing::UnitTest::GetInstance()->Failed();
    CommandResult r = broker_->Stop(keep ? RabbitMqBroker::StopMode::kKeepDir : RabbitMqBroker::StopMode::kWipe);
    if (keep) std::fprintf(stderr, "RabbitMQ broker %s kept in %s\n", broker_->name().c_str(), broker_->dir().c_str());
    EXPECT_TRUE(r.ok()) << "stop-rabbitmq.sh " << broker_->name() << ":\n" << r.output;
    broker_.reset();
  }

  // The running broker. Only valid between SetUp and TearDown, i.e. inside tests.
  static RabbitMqBroker& Broker() {
    if (Current() == nullptr) {
      std::fprintf(stderr, "RabbitMqEnvironment::Broker() called without a running broker\n");
      std::abort();
    }
    return *Current();
  }

 private:
  static RabbitMqBroker*& Current() {
    static RabbitMqBroker* current = nullptr;
    return current;
  }

  std::string prefix_;
  RabbitMqOptions options_;
  std::unique_ptr<RabbitMqBroker> broker_;
};

}  // namespace corvane::testing
