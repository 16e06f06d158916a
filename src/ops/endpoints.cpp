#include "ops/endpoints.h"

#include "ops/health.h"

#include <cerrno>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ops/guarded_server.h"
#include "ops/log.h"
#include "ops/metrics.h"
#include "ops/pprof.h"
#include "ops/route_table.h"
#include "ops/server_status.h"

namespace corvane::ops {
namespace {

// The profiling routes exist from program start; only the profiling
// listener answers them.
const bool g_profilingRoutes = (RegisterProfilingRoutes(), true);

// SO_REUSEADDR lets a restarted collector bind past TIME_WAIT sockets; the
// library's default SO_REUSEPORT would instead let a second process share the
// port silently, hiding the "already in use" failure operators need to see.
void listenerOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    int no = 0;  // one socket for IPv4 and IPv6: "every local address"
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
}

// The library reports only that binding failed; the same bind, tried again
// here, recovers the reason for the log line. `ip` empty: every address.
// The literal is read as the library reads it, an IPv6 zone included, so
// that the probe binds the address the listener would.
int probeBind(int family, const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.empty()) {
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      len = sizeof *a;
    }
  } else {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    // A zone naming no interface is the one way a checked literal fails here.
    if (getaddrinfo(ip.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return ENODEV;
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
  }
  const uint16_t p = htons(static_cast<uint16_t>(port));
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = p;
  } else {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = p;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  listenerOptions(fd);
  int err = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) err = errno;
  if (err == 0 && ::listen(fd, 1) != 0) err = errno;
  ::close(fd);
  return err;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool noIPv6(int err) {
  return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT;
}

// Binds `ip`, or every local address when it is empty: dual-stack IPv6
// where the host has it, IPv4 otherwise. The error text names the address as
// operators wrote it.
Status bindTo(httplib::Server& server, const std::string& ip, int port, const std::string& addr) {
  int err = 0;
  if (!ip.empty()) {
    if (server.bind_to_port(ip, port)) return Ok();
    err = probeBind(ip.find(':') != std::string::npos ? AF_INET6 : AF_INET, ip, port);
  } else {
    if (server.bind_to_port("::", port)) return Ok();
    err = probeBind(AF_INET6, "", port);
    if (noIPv6(err)) {
      if (server.bind_to_port("0.0.0.0", port)) return Ok();
      err = probeBind(AF_INET, "", port);
    }
  }
  if (err == 0) return Error::Format("listen tcp {}: bind: failed", addr);
  return Error::Format("listen tcp {}: bind: {}", addr, errnoText(err));
}

bool isProfilingPath(const std::string& path) { return path.starts_with("/debug/pprof"); }

}  // namespace

Status ProbeListen(const std::string& ip, int port) {
  int err = 0;
  if (!ip.empty()) {
    err = probeBind(ip.find(':') != std::string::npos ? AF_INET6 : AF_INET, ip, port);
  } else {
    err = probeBind(AF_INET6, "", port);
    if (noIPv6(err)) err = probeBind(AF_INET, "", port);
  }
  if (err == 0) return Ok();
  std::string addr = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port)
                                                        : fmt::format("{}:{}", ip, port);
  return Error::Format("listen tcp {}: bind: {}", addr, errnoText(err));
}

namespace {

class Endpoint {
 public:
  // Runs in the endpoint's task before it binds (logging, route setup).
  using Prologue = void (*)(const std::string& addr);

  // `profiling`: whether this listener answers the profiling routes.
  Endpoint(Prologue prologue, std::string_view failure, bool profiling)
      : prologue_(prologue), failure_(failure), profiling_(profiling) {}

  void Start(const std::string& ip, int port) {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    stopping_ = false;
    done_ = false;
    server_ = std::make_unique<GuardedServer>();
    server_->set_socket_options(listenerOptions);
    if (profiling_) {
      server_->Get(".*", ServeRoute);
    } else {
      // The profiler costs CPU and its output maps the process's memory:
      // never on the widely reachable metrics port.
      server_->Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        if (!isProfilingPath(req.path)) return ServeRoute(req, res);
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      });
    }
    thread_ = std::thread([this, ip, port] { run(ip, port); });
  }

  void Stop() {
    std::unique_lock lock(mu_);
    if (!started_) return;
    stopping_ = true;
    bool stopped = false;
    // The task may be between binding and accepting: stop it once it runs.
    while (!done_) {
      if (!stopped && server_->is_running()) {
        server_->stop();
        stopped = true;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    lock.unlock();
    thread_.join();
    lock.lock();
    server_.reset();
    started_ = false;
  }

 private:
  void run(const std::string& ip, int port) {
    std::string addr = ":" + std::to_string(port);
    prologue_(addr);
    if (!ip.empty()) addr = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + addr;
    Status st = bindTo(*server_, ip, port, addr);
    if (!st) {
      Log().Error("{} {}", failure_, st.error().Text());
    } else if (!isStopping()) {
      server_->WidenBacklog();
      server_->listen_after_bind();
      if (!isStopping()) Log().Error("{} accept tcp {}: server stopped", failure_, addr);
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  bool isStopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  Prologue prologue_;
  std::string_view failure_;
  bool profiling_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  bool done_ = false;
  std::unique_ptr<GuardedServer> server_;
  std::thread thread_;
};

void serveMetrics(const httplib::Request&, httplib::Response& res) {
  // The library gzips text bodies for clients whose Accept-Encoding has gzip.
  res.set_content(RenderMetrics() + RenderProcessMetrics() + RenderServerMetrics(), "text/plain; version=0.0.4; charset=utf-8");
}

Endpoint& metricsEndpoint() {
  static Endpoint* e = new Endpoint(
      [](const std::string& addr) {
        Log().Debug("Starting metrics at {}/metrics", addr);
        HandleRoute("/metrics", serveMetrics);
        HandleRoute("/healthz", [](const httplib::Request&, httplib::Response& res) {
          res.set_content("ok\n", "text/plain; charset=utf-8");
        });
        RegisterStatusRoutes();
        HandleRoute("/readyz", [](const httplib::Request&, httplib::Response& res) {
          std::string why = NotReadyReason();
          res.status = why.empty() ? 200 : 503;
          res.set_content(why.empty() ? std::string("ready\n") : why + "\n", "text/plain; charset=utf-8");
        });
      },
      "Failed to listen and serve metrics:", false);
  return *e;
}

Endpoint& profileEndpoint() {
  static Endpoint* e = new Endpoint(
      [](const std::string& addr) {
        Log().Info("Starting pprof profiling server at http://localhost{}/debug/pprof/", addr);
      },
      "Failed to start pprof server:", true);
  return *e;
}

}  // namespace

void StartMetrics(int port) { StartMetrics("", port); }

void StartMetrics(const std::string& ip, int port) { metricsEndpoint().Start(ip, port); }

void StartProfile(int port) { StartProfile(kProfileDefaultIp, port); }

void StartProfile(const std::string& ip, int port) { profileEndpoint().Start(ip, port); }

void StopHttpServers() {
  CancelProfiles();
  metricsEndpoint().Stop();
  profileEndpoint().Stop();
  ResumeProfiles();
}

}  // namespace corvane::ops
