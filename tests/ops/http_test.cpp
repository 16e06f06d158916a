// The HTTP endpoints against a real client on loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

#include <functional>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ops/endpoints.h"
#include "ops/health.h"
#include "ops/log.h"
#include "ops/metrics.h"
#include "ops_test_util.h"

namespace corvane::ops {
namespace {

using testing::CaptureSink;
using testing::FreePort;
using testing::WaitListening;

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

class HttpEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    SetLogger(std::make_shared<Logger>(Level::Debug, sink_));
  }
  void TearDown() override { StopHttpServers(); }

  std::vector<std::string> linesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  std::shared_ptr<CaptureSink> sink_;
};

TEST_F(HttpEndpoints, MetricsScrapePlainAndGzip) {
  const int port = FreePort();
  StartMetrics(port);
  ASSERT_TRUE(WaitListening(port));
  EXPECT_EQ(linesWith("level=debug msg=\"Starting metrics at :" + std::to_string(port) +
                      "/metrics\"")
                .size(),
            1u);

  M().packets_received.Inc(5);
  httplib::Client cli("127.0.0.1", port);
  auto plain = cli.Get("/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_NE(plain->body.find("# TYPE corvane_packets_received counter\ncorvane_packets_received 5\n"),
            std::string::npos);
  EXPECT_NE(plain->body.find("# TYPE corvane_request_latency_ms histogram\n"), std::string::npos);

  cli.set_decompress(false);
  auto zipped = cli.Get("/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->status, 200);
  EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
  // The process's own families are read at each scrape (its memory moves
  // between the two), so the bodies agree up to them, and both carry them.
  const std::string processPart = "# HELP corvane_build_info ";
  const std::string unzipped = gunzip(zipped->body);
  ASSERT_NE(plain->body.find(processPart), std::string::npos);
  ASSERT_NE(unzipped.find(processPart), std::string::npos);
  EXPECT_EQ(unzipped.substr(0, unzipped.find(processPart)), plain->body.substr(0, plain->body.find(processPart)));
  EXPECT_NE(unzipped.find("\nprocess_resident_memory_bytes "), std::string::npos);
}

// A scrape also carries the process's own families, read at the scrape: CPU
// spent, memory, descriptors against their limit, the start time, and the
// build as labels.
TEST_F(HttpEndpoints, ScrapeCarriesTheProcessFamilies) {
  SetBuildLabels("1.2.3", "abc1234");
  const int port = FreePort();
  StartMetrics(port);
  ASSERT_TRUE(WaitListening(port));
  auto res = httplib::Client("127.0.0.1", port).Get("/metrics");
  ASSERT_TRUE(res);
  const std::string& body = res->body;
  EXPECT_NE(body.find("# TYPE corvane_build_info gauge\ncorvane_build_info{commit=\"abc1234\",version=\"1.2.3\"} 1\n"),
            std::string::npos)
      << body;
  auto value = [&](const std::string& name) {
    auto at = body.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? -1.0 : std::stod(body.substr(at + name.size() + 2));
  };
  EXPECT_NE(body.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GT(value("process_open_fds"), 2);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  const double started = value("process_start_time_seconds");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);  // this test process began within the hour
}

// /healthz answers while the process runs; /readyz says ready only once
// the run has started and a broker asked for has been reached, and says why
// not otherwise, in one line.
TEST_F(HttpEndpoints, HealthAndReadiness) {
  const int port = FreePort();
  StartMetrics(port);
  ASSERT_TRUE(WaitListening(port));
  httplib::Client cli("127.0.0.1", port);
  struct Case {
    const char* name;
    std::function<void()> state;
    int status;
    const char* body;
  } cases[] = {
      {"a new process", [] {}, 503, "starting: the packet source and the outputs are not open yet\n"},
      {"started, no broker", [] { SetReadinessStarted(false); }, 200, "ready\n"},
      {"started, broker never reached", [] { SetReadinessStarted(true); }, 503,
       "the broker has not been reached yet; records wait in the durable queue\n"},
      {"broker reached once", [] {
         SetReadinessStarted(true);
         NoteBrokerReached();
       }, 200, "ready\n"},
      {"stopping", [] {
         SetReadinessStarted(false);
         SetReadinessStopping();
       }, 503, "stopping\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetReadiness();
    c.state();
    auto health = cli.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    auto ready = cli.Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, c.status);
    EXPECT_EQ(ready->body, c.body);
  }
  ResetReadiness();
}

// The profiling routes are answered on the profiling listener only; the
// metrics port, reachable from everywhere, knows none of them. The table
// also covers mistakes a person would make.
TEST_F(HttpEndpoints, ProfilingRoutesOnlyOnTheProfilingPort) {
  const int port = FreePort();
  const int metrics_port = FreePort();
  StartProfile(port);
  StartMetrics(metrics_port);
  ASSERT_TRUE(WaitListening(port));
  ASSERT_TRUE(WaitListening(metrics_port));
  httplib::Client cli("127.0.0.1", port);
  httplib::Client metrics("127.0.0.1", metrics_port);
  struct Case {
    const char* path;
    int status;
    const char* content_type;
    const char* body_has;
  } cases[] = {
      {"/debug/pprof/", 200, "text/html; charset=utf-8", "href=\"profile?seconds=30\""},
      {"/debug/pprof/cmdline", 200, "text/plain; charset=utf-8", "ops_http_test"},
      {"/debug/pprof/heapless", 404, "text/plain; charset=utf-8", "Unknown profile"},
      {"/debug/pprof/profile?seconds=abc", 400, "text/plain; charset=utf-8", "seconds"},
      {"/debug/pprof/profile?seconds=0", 400, "text/plain; charset=utf-8", "seconds"},
      {"/debug/pprof/profile?seconds=-3", 400, "text/plain; charset=utf-8", "seconds"},
      {"/debug/pprof/profile?seconds=1.5", 400, "text/plain; charset=utf-8", "seconds"},
      {"/debug/pprof/profile?seconds=3601", 400, "text/plain; charset=utf-8", "seconds"},
      {"/debug/pprof/profile?seconds=", 400, "text/plain; charset=utf-8", "seconds"},
      {"/nothing", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
    EXPECT_NE(res->body.find(c.body_has), std::string::npos) << res->body;
    auto absent = metrics.Get(c.path);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->status, 404);
    EXPECT_EQ(absent->body, "404 page not found\n");
  }
  auto redirect = cli.Get("/debug/pprof");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/debug/pprof/");
  auto noRedirect = metrics.Get("/debug/pprof");
  ASSERT_TRUE(noRedirect);
  EXPECT_EQ(noRedirect->status, 404);
}

// The profiling listener binds loopback's 127.0.0.1 alone unless given
// another address: a listener on every address would also answer 127.0.0.2.
TEST_F(HttpEndpoints, ProfilingListenerBindsOnlyItsAddress) {
  const int port = FreePort();
  StartProfile(port);
  ASSERT_TRUE(WaitListening(port));
  auto mine = httplib::Client("127.0.0.1", port).Get("/debug/pprof/");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  httplib::Client other("127.0.0.2", port);
  other.set_connection_timeout(2);
  EXPECT_FALSE(other.Get("/debug/pprof/"));
  StopHttpServers();

  StartProfile("", port);  // every address, when configured so
  ASSERT_TRUE(WaitListening(port));
  auto any = httplib::Client("127.0.0.2", port).Get("/debug/pprof/");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->status, 200);
}

// The metrics listener binds every address unless given one.
TEST_F(HttpEndpoints, MetricsListenerBindsTheAddressItIsGiven) {
  const int port = FreePort();
  StartMetrics("127.0.0.1", port);
  ASSERT_TRUE(WaitListening(port));
  auto mine = httplib::Client("127.0.0.1", port).Get("/metrics");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  httplib::Client other("127.0.0.2", port);
  other.set_connection_timeout(2);
  EXPECT_FALSE(other.Get("/metrics"));
  StopHttpServers();

  StartMetrics(port);
  ASSERT_TRUE(WaitListening(port));
  auto any = httplib::Client("127.0.0.2", port).Get("/metrics");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->status, 200);
}

TEST_F(HttpEndpoints, ProfileListenerServesWholeTable) {
  const int metrics_port = FreePort();
  const int profile_port = FreePort();
  StartProfile(profile_port);
  ASSERT_TRUE(WaitListening(profile_port));
  EXPECT_EQ(linesWith("level=info msg=\"Starting pprof profiling server at http://localhost:" +
                      std::to_string(profile_port) + "/debug/pprof/\"")
                .size(),
            1u);
  StartMetrics(metrics_port);
  ASSERT_TRUE(WaitListening(metrics_port));
  httplib::Client cli("127.0.0.1", profile_port);
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  auto metrics = cli.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("# TYPE corvane_queue_size gauge\n"), std::string::npos);
}

// A listening socket on every IPv4 address, optionally one that would share
// its port with anyone else asking for SO_REUSEPORT.
int holdPort(bool reuseport, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  if (reuseport) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST_F(HttpEndpoints, PortTakenLogsOneErrorAndCollectorGoesOn) {
  struct Case {
    const char* name;
    bool reuseport;
  } cases[] = {{"plain holder", false}, {"holder allowing port sharing", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh capture per case
    int port = 0;
    int holder = holdPort(c.reuseport, port);
    ASSERT_GE(holder, 0);

    StartMetrics(port);
    const std::string want = "level=error msg=\"Failed to listen and serve metrics: listen tcp :" +
                             std::to_string(port) + ": bind: address already in use\"";
    ASSERT_TRUE(sink_->WaitFor(want));
    StartMetrics(port);  // started once already: not retried
    StopHttpServers();   // waits for the endpoint's task
    EXPECT_EQ(linesWith("level=error").size(), 1u);
    EXPECT_EQ(linesWith(want).size(), 1u);

    // Same rule for the profiling listener.
    StartProfile(port);
    ASSERT_TRUE(sink_->WaitFor(
        "level=error msg=\"Failed to start pprof server: listen tcp 127.0.0.1:" +
        std::to_string(port) + ": bind: address already in use\""));
    StopHttpServers();
    ::close(holder);
  }

  // After a stop the endpoint can be started again and serves.
  const int fresh = FreePort();
  StartMetrics(fresh);
  ASSERT_TRUE(WaitListening(fresh));
  auto res = httplib::Client("127.0.0.1", fresh).Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// "Every local address" includes IPv6 loopback where the host has it.
TEST_F(HttpEndpoints, MetricsAnsweredOnIpv6Loopback) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool have_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback on this host";

  const int port = FreePort();
  StartMetrics(port);
  ASSERT_TRUE(WaitListening(port));
  auto res = httplib::Client("::1", port).Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("# TYPE corvane_packets_received counter\n"), std::string::npos);
}

TEST_F(HttpEndpoints, ShortCpuProfileReturnsPprofData) {
  const int port = FreePort();
  StartProfile(port);
  ASSERT_TRUE(WaitListening(port));
  // Burn CPU during the profile so there is something to sample.
  std::jthread busy([](std::stop_token st) {
    volatile unsigned long x = 0;
    while (!st.stop_requested()) x = x + 1;
  });
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60);
  auto res = cli.Get("/debug/pprof/profile?seconds=1");
  busy.request_stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // The legacy CPU profile starts with the header words 0, 3, 0, period, 0.
  ASSERT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, res->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
}

// A raw client: the library's own client refuses to send what an attacker
// would.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may answer and close early
    at += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes, or until `timeout` passes.
std::string readUntilClosed(int fd, std::chrono::seconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Bodies (no endpoint takes one) and oversized heads are refused before
// anything is read into memory; what is left of a request is served.
TEST_F(HttpEndpoints, RequestBodiesAndLargeHeadsAreRefused) {
  const int port = FreePort();
  StartMetrics(port);
  ASSERT_TRUE(WaitListening(port));
  std::string manyHeaders = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"announced 1.5 GB body",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1500000000\r\n\r\n" +
           std::string(100000, 'b'),
       "HTTP/1.1 413 Content Too Large\r\n"},
      {"chunked body", "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "HTTP/1.1 413 Content Too Large\r\n"},
      {"20000 headers", manyHeaders, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"one huge header",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a plain scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"an empty body is no body",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    std::string res = readUntilClosed(fd, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_EQ(res.substr(0, std::strlen(c.status_line)), c.status_line) << res.substr(0, 200);
  }
  // Keep-alive still works for well-behaved clients, and each request on the
  // connection is held to the same caps.
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  std::string both = readUntilClosed(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(both.find("HTTP/1.1 413 Content Too Large\r\n"), std::string::npos);
}

// Connections that say nothing, or trickle a head byte by byte, neither
// hold the listener nor make a scrape wait: the scrape is served while they
// are open, well before their head deadline (5 s) would have freed the
// listener, and they are closed after it. The bound leaves room for a
// sanitizer build on a machine whose host takes much of its CPU time.
TEST_F(HttpEndpoints, IdleConnectionsDoNotStarveAScrape) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Each idle client costs two descriptors here: its own and the server's.
  const int idle = static_cast<int>(std::min<rlim_t>(500, (files.rlim_cur - 64) / 2));
  const int port = FreePort();
  StartMetrics(port);
  ASSERT_TRUE(WaitListening(port));
  std::vector<int> held;
  for (int i = 0; i < idle; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) sendAll(fd, "GET /metrics HTTP/1.1\r\nHo");  // a head that never ends
    held.push_back(fd);
  }
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(3);
  cli.set_read_timeout(3);
  auto started = std::chrono::steady_clock::now();
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  // The server closes them: each read ends (with no answer) well before the
  // generous bound.
  for (int fd : held) {
    EXPECT_EQ(readUntilClosed(fd, std::chrono::seconds(20)), "");
    ::close(fd);
  }
}

}  // namespace
}  // namespace corvane::ops
