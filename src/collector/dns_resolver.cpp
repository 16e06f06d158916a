#include "collector/dns_resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace corvane::collector {

namespace {

using Clock = std::chrono::steady_clock;

// Outcome of one gethostbyaddr call, filled by its callback.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> names;
};

void onHost(void* arg, int status, int /*timeouts*/, struct hostent* host) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (status != ARES_SUCCESS || host == nullptr) return;
  if (host->h_name != nullptr && host->h_name[0] != '\0') a->names.emplace_back(host->h_name);
  for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    a->names.emplace_back(*alias);
  }
}

// An eventfd that becomes readable when a stop is requested, so the poll
// below wakes at once instead of sleeping out its timeout.
class StopFd {
 public:
  explicit StopFd(std::stop_token st) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    cb_.emplace(std::move(st), Wake{fd_});
  }
  ~StopFd() {
    // Unregister first (this waits for a callback already running), so a
    // stop can never write to the descriptor after it is closed and reused.
    cb_.reset();
    if (fd_ >= 0) close(fd_);
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int fd() const { return fd_; }

 private:
  struct Wake {
    int fd;
    void operator()() const {
      if (fd < 0) return;
      uint64_t one = 1;
      ssize_t n = write(fd, &one, sizeof(one));
      (void)n;
    }
  };
  int fd_;
  std::optional<std::stop_callback<Wake>> cb_;
};

// One channel per lookup: c-ares channels are not safe for concurrent use,
// and lookups are rare (answers are cached), so a shared channel behind a
// lock would only serialise the workers.
class CaresResolver : public DNSResolver {
 public:
  explicit CaresResolver(std::string servers) : servers_(std::move(servers)) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  }

  Result<std::vector<std::string>> LookupAddr(std::stop_token stop, std::string_view address,
                                              Clock::time_point deadline) override {
    const std::string addr(address);
    unsigned char bytes[16];
    int family = AF_INET;
    int len = 4;
    if (inet_pton(AF_INET, addr.c_str(), bytes) != 1) {
      if (inet_pton(AF_INET6, addr.c_str(), bytes) != 1) {
        return Error::Format("lookup {}: not an IP address", addr);
      }
      family = AF_INET6;
      len = 16;
    }
    if (stop.stop_requested()) return Error::Format("lookup {}: operation was canceled", addr);
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return Error::Format("lookup {}: i/o timeout", addr);

    ares_options opts{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    // Each try gets half the time so one lost datagram is retried once.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    opts.timeout = static_cast<int>(std::clamp<int64_t>(ms / 2, 1, 30000));
    opts.tries = 2;
    char lookups[] = "b";
    if (!servers_.empty()) {
      // Only the given servers: the hosts file must not answer for them.
      opts.lookups = lookups;
      mask |= ARES_OPT_LOOKUPS;
    }
    ares_channel channel = nullptr;
    if (int rc = ares_init_options(&channel, &opts, mask); rc != ARES_SUCCESS) {
      return Error::Format("lookup {}: {}", addr, ares_strerror(rc));
    }
    struct ChannelGuard {
      ares_channel c;
      ~ChannelGuard() { ares_destroy(c); }
    } guard{channel};
    if (!servers_.empty()) {
      if (int rc = ares_set_servers_ports_csv(channel, servers_.c_str()); rc != ARES_SUCCESS) {
        return Error::Format("lookup {}: bad name server list: {}", addr, ares_strerror(rc));
      }
    }

    Answer answer;
    ares_gethostbyaddr(channel, bytes, len, family, onHost, &answer);
    StopFd stopFd(stop);
    bool timedOut = false;
    bool canceled = false;
    while (!answer.done) {
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        timedOut = true;
        break;
      }
      wait(channel, stopFd.fd(), left);
    }
    if (!answer.done) ares_cancel(channel);  // the callback runs with ARES_ECANCELLED
    if (canceled) return Error::Format("lookup {}: operation was canceled", addr);
    if (timedOut) return Error::Format("lookup {}: i/o timeout", addr);
    if (answer.status != ARES_SUCCESS) {
      return Error::Format("lookup {}: {}", addr, ares_strerror(answer.status));
    }
    if (answer.names.empty()) return Error::Format("lookup {}: no such host", addr);
    return std::move(answer.names);
  }

 private:
  // Waits for the channel's sockets, its own next timeout, the deadline or a
  // stop, whichever comes first, and lets c-ares handle what happened.
  static void wait(ares_channel channel, int stopFd, Clock::duration left) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      fds[n++] = pollfd{socks[i], ev, 0};
    }
    const int sockCount = n;
    if (stopFd >= 0) fds[n++] = pollfd{stopFd, POLLIN, 0};

    const auto leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval maxtv{static_cast<time_t>(leftUs / 1000000), static_cast<suseconds_t>(leftUs % 1000000)};
    timeval tvbuf{};
    timeval* tv = ares_timeout(channel, &maxtv, &tvbuf);
    int64_t timeoutMs = tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000;
    timeoutMs = std::clamp<int64_t>(timeoutMs, 1, 60000);

    const int rc = poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeoutMs));
    if (rc < 0 && errno != EINTR) return;
    bool any = false;
    for (int i = 0; i < sockCount; ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      const bool rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool wr = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Nothing readable: let c-ares notice its own timeouts and retry.
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }

  std::string servers_;
};

}  // namespace

std::shared_ptr<DNSResolver> NewCaresResolver(std::string servers) {
  return std::make_shared<CaresResolver>(std::move(servers));
}

}  // namespace corvane::collector
