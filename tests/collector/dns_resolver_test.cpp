// The c-ares resolver against real peers on loopback: a dnsmasq that serves
// PTR records, and a UDP socket that never answers.
#include "collector/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "collector/correlator.h"
#include "enrichment_test_util.h"
#include "testing/log_capture.h"

extern char** environ;

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// A UDP socket bound to a free loopback port; kept open it is a server that
// never answers.
struct UdpSocket {
  UdpSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpSocket() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  int port = 0;
};

class Dnsmasq {
 public:
  // Starts dnsmasq on a free loopback port with the given extra options;
  // false when it does not come up.
  bool Start(const std::vector<std::string>& records) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      int p;
      {
        UdpSocket probe;
        p = probe.port;
      }
      std::vector<std::string> args = {kDnsmasq,
                                        "--keep-in-foreground",
                                        "--conf-file=/dev/null",
                                        "--pid-file=",
                                        "--user=root",
                                        "--port=" + std::to_string(p),
                                        "--listen-address=127.0.0.1",
                                        "--bind-interfaces",
                                        "--no-resolv",
                                        "--no-hosts"};
      args.insert(args.end(), records.begin(), records.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) return false;
      port = p;
      if (waitReady()) return true;
      Kill();
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  ~Dnsmasq() { Kill(); }
  std::string Servers() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  // Ready once it answers the known record; gives up after 10 s. The bound
  // is a deadline, not a number of tries: before dnsmasq has bound its port a
  // query is refused at once, so a count of tries can run out in a few
  // milliseconds on a busy machine.
  bool waitReady() {
    auto r = NewCaresResolver(Servers());
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;  // exited: port taken or bad options
      }
      auto names = r->LookupAddr({}, "10.2.3.4", Clock::now() + 100ms);
      if (names) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  pid_t pid_ = 0;
};

TEST(CaresResolver, AnswersFromARealServer) {
  if (access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq not installed";
  Dnsmasq dns;
  ASSERT_TRUE(dns.Start({"--ptr-record=4.3.2.10.in-addr.arpa,host.example.org",
                         "--ptr-record=5.3.2.10.in-addr.arpa,node.site.example.net"}));
  auto resolver = NewCaresResolver(dns.Servers());

  auto names = resolver->LookupAddr({}, "10.2.3.4", Clock::now() + 5s);
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  ASSERT_FALSE(names->empty());
  EXPECT_EQ(names->front(), "host.example.org");

  auto unknown = resolver->LookupAddr({}, "10.9.9.9", Clock::now() + 5s);
  EXPECT_FALSE(unknown.has_value());

  // Through the pipeline: the worker fills the server name and the client
  // domain.
  CorrelatorConfig cfg;
  cfg.EnableDNSEnrichment = true;
  cfg.EnrichmentWorkers = 1;
  cfg.Resolver = resolver;
  corvane::testing::LogCapture quiet(ops::Level::Warning);
  auto c = std::make_unique<EnrichmentPipeline>(cfg);
  ASSERT_TRUE(c->Start());
  auto results = std::make_shared<RecordQueue>(10);
  auto r = std::make_unique<CollectorRecord>();
  r->ServerHostname = "10.2.3.4";
  r->needsServerDNS = true;
  r->serverEnrichmentIP = "10.2.3.4";
  r->needsDNSEnrichment = true;
  r->enrichmentIP = "10.2.3.5";
  c->EnqueueForEnrichment(std::move(r), EnrichmentDestination{results, "wlcg"});
  auto got = results->Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(testing::PayloadMember(*got, "server_hostname"), "host.example.org");
  EXPECT_EQ(testing::PayloadMember(*got, "user_domain"), "example.net");
  EXPECT_EQ(c->dnsCache()->Get("10.2.3.4"), std::optional<std::string>("host.example.org"));
}

TEST(CaresResolver, SilentServerEndsAtTheDeadlineOrStop) {
  UdpSocket silent;
  ASSERT_GT(silent.port, 0);
  auto resolver = NewCaresResolver("127.0.0.1:" + std::to_string(silent.port));

  // Through the pipeline: the DNS timeout bounds the lookup, no name.
  CorrelatorConfig cfg;
  cfg.EnableDNSEnrichment = true;
  cfg.EnrichmentWorkers = 1;
  cfg.DNSTimeout = 300ms;
  cfg.Resolver = resolver;
  corvane::testing::LogCapture log(ops::Level::Debug);
  corvane::testing::CaptureSink* sink = &log.Sink();
  auto c = std::make_unique<EnrichmentPipeline>(cfg);
  ASSERT_TRUE(c->Start());
  const auto start = Clock::now();
  EXPECT_EQ(c->lookupDNSHostname("10.2.3.4"), "");
  EXPECT_LT(Clock::now() - start, 10s);  // generous: only "it ended"
  EXPECT_EQ(sink->Count("DNS lookup failed for 10.2.3.4: lookup 10.2.3.4: i/o timeout"), 1);

  // A stop ends a lookup whose deadline is far away.
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return resolver->LookupAddr(stop.get_token(), "10.2.3.4", Clock::now() + 1h);
  });
  std::this_thread::sleep_for(50ms);  // let it reach its wait; not required
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "lookup 10.2.3.4: operation was canceled");
}

}  // namespace
}  // namespace corvane::collector
