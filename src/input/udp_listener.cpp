#include "input/udp_listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/thinning.h"
#include "input/remote_addr.h"
#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::input {
namespace {

// Datagrams taken per recvmmsg call; each slot can hold the largest datagram.
constexpr unsigned kBatch = 32;
constexpr size_t kSlotSize = 65536;

std::string errnoText(int err) { return std::strerror(err); }

// A parsed bind address, or nullopt for "all local addresses".
struct BindAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

bool isUnspecified(const BindAddr& a) {
  if (a.ss.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a.ss).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a.ss).sin6_addr);
}

// Only empty and the unspecified addresses mean the wildcard. Anything that
// is no IP literal (a host name, a blank around an address), a zone on an
// address that is not link-local, or a zone that names no interface is an
// error: binding the wildcard instead would listen somewhere the operator did
// not ask for.
Result<std::optional<BindAddr>> parseHost(const std::string& host, int port) {
  if (host.empty()) return std::optional<BindAddr>();
  if (Status st = common::CheckListenAddress(host); !st) {
    return Error::Wrap("listen udp: %w", st.error());
  }
  BindAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    return isUnspecified(a) ? std::nullopt : std::optional(a);
  }
  std::string addr = host, zone;
  const size_t pct = host.find('%');
  const bool zoned = pct != std::string::npos;
  if (zoned) {
    addr = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  in6_addr in6{};
  if (inet_pton(AF_INET6, addr.c_str(), &in6) != 1) {
    return Error::Format("listen udp: {:?} is not an IPv4 or IPv6 address", host);
  }
  if (IN6_IS_ADDR_V4MAPPED(&in6) && !zoned) {
    // An IPv4 address written in IPv6 form is bound as IPv4.
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, reinterpret_cast<const uint8_t*>(&in6) + 12, 4);
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    return isUnspecified(a) ? std::nullopt : std::optional(a);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = in6;
  v6->sin6_port = htons(static_cast<uint16_t>(port));
  if (zoned) {
    unsigned idx = zone.empty() ? 0 : if_nametoindex(zone.c_str());
    if (idx == 0) {
      char* end = nullptr;
      unsigned long n = std::strtoul(zone.c_str(), &end, 10);
      if (zone.empty() || end == zone.c_str() || *end != '\0' || n == 0 || n > UINT32_MAX) {
        return Error::Format("listen udp [{}]:{}: no network interface \"{}\" for its zone",
                             host, port, zone);
      }
      idx = static_cast<unsigned>(n);
    }
    v6->sin6_scope_id = idx;
  }
  a.len = sizeof(sockaddr_in6);
  return isUnspecified(a) ? std::nullopt : std::optional(a);
}

// The wildcard: one IPv6 socket that also takes IPv4 (dual stack), or plain
// IPv4 on a host without IPv6.
BindAddr wildcard(int port, bool v6) {
  BindAddr a;
  if (v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_addr = in6addr_any;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = htonl(INADDR_ANY);
    s->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

}  // namespace

UDPListener::UDPListener(std::string host, int port, int bufferSize, int64_t queueCapacity)
    : host_(std::move(host)),
      port_(port),
      bufferSize_(bufferSize),
      packetsWithAddr_(std::make_unique<PacketQueue>(
          queueCapacity > 0 ? static_cast<size_t>(queueCapacity) : kUDPQueueCapacity)) {}

UDPListener::~UDPListener() { (void)Stop(); }

std::unique_ptr<UDPListener> NewUDPListener(std::string host, int port, int bufferSize,
                                            int64_t queueCapacity) {
  return std::make_unique<UDPListener>(std::move(host), port, bufferSize, queueCapacity);
}

size_t udpSocketCount(int64_t configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>((cores + 3) / 4, 1, 4);
}

namespace {

// A socket for `addr`, not yet bound; dual stack on the IPv6 wildcard.
int openSocket(const BindAddr& addr, bool dualStack) {
  int fd = socket(addr.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && dualStack && addr.ss.ss_family == AF_INET6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

void setPort(BindAddr& addr, int port) {
  const auto p = htons(static_cast<uint16_t>(port));
  if (addr.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(addr.ss).sin_port = p;
  } else {
    reinterpret_cast<sockaddr_in6&>(addr.ss).sin6_port = p;
  }
}

}  // namespace

Status CheckListenHost(const std::string& host, int port) {
  Result<std::optional<BindAddr>> parsed = parseHost(host, port);
  if (!parsed) return parsed.error();
  return Ok();
}

Status UDPListener::listen() {
  if (port_ < 0 || port_ > 65535) return Error::Format("listen udp: invalid port {}", port_);
  Result<std::optional<BindAddr>> host = parseHost(host_, port_);
  if (!host) return host.error();
  const std::optional<BindAddr>& parsed = *host;
  BindAddr addr = parsed ? *parsed : wildcard(port_, true);
  int fd = openSocket(addr, !parsed);
  if (fd < 0 && !parsed && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    addr = wildcard(port_, false);
    fd = openSocket(addr, true);
  }
  std::string where = FormatRemoteAddr(reinterpret_cast<const sockaddr*>(&addr.ss), addr.len);
  if (fd < 0) return Error::Format("listen udp {}: socket: {}", where, errnoText(errno));
  // The first socket binds alone, without SO_REUSEPORT, so that a port some
  // other program (or a second collector) holds is refused here as it is
  // with one socket, instead of being shared with it silently.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    int err = errno;
    close(fd);
    return Error::Format("listen udp {}: bind: {}", where, errnoText(err));
  }
  if (sockets_ == 1) {
    conns_.push_back(fd);
    return Ok();
  }
  // Several sockets: the port is ours, so let go of the probe and bind the
  // group on the same port (the one the kernel chose, when asked for 0).
  setPort(addr, boundPort(fd));
  close(fd);
  where = FormatRemoteAddr(reinterpret_cast<const sockaddr*>(&addr.ss), addr.len);
  for (size_t i = 0; i < sockets_; ++i) {
    fd = openSocket(addr, !parsed);
    if (fd < 0) return Error::Format("listen udp {}: socket: {}", where, errnoText(errno));
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
      int err = errno;
      close(fd);
      return Error::Format("listen udp {}: bind socket {} of {}: {}", where, i + 1, sockets_,
                           errnoText(err));
    }
    conns_.push_back(fd);
  }
  return Ok();
}

// The kernel caps SO_RCVBUF at net.core.rmem_max without an error; a
// privileged process may go past the cap. What it granted is read back, and
// a short buffer is warned about: bursts beyond it are lost in the kernel,
// before the listener sees them.
Status UDPListener::setReceiveBuffer(int fd) {
  int got = 0;
  socklen_t gl = sizeof got;
  if (bufferSize_ > 0) {
    int size = bufferSize_;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      return Error::Wrap("failed to set read buffer: %w",
                         Error::Format("setsockopt: {}", errnoText(errno)));
    }
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &gl) == 0 && got / 2 < size) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    }
  }
  gl = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &gl) == 0) granted_ = got / 2;
  return Ok();
}

void UDPListener::closeSockets() {
  for (int fd : conns_) close(fd);
  conns_.clear();
}

Status UDPListener::Start() {
  if (Status s = listen(); !s) {
    closeSockets();
    return Error::Wrap("failed to listen on UDP: %w", s.error());
  }
  for (int fd : conns_) {
    if (Status s = setReceiveBuffer(fd); !s) {
      closeSockets();
      return s;
    }
  }
  if (bufferSize_ > 0 && granted_ < bufferSize_) {
    ops::Log().Warning(
             "UDP receive buffer is {} bytes, less than the {} asked for: the kernel limits it to "
             "net.core.rmem_max (raise it, for example with sysctl -w net.core.rmem_max={})",
             granted_, bufferSize_, bufferSize_);
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    int err = errno;
    closeSockets();
    return Error::Wrap("failed to listen on UDP: %w", Error::Format("eventfd: {}", errnoText(err)));
  }
  reading_.store(conns_.size());
  for (size_t i = 0; i < conns_.size(); ++i) {
    try {
      readers_.emplace_back([this, tok = stopChan_.get_token(), fd = conns_[i]] { readLoop(tok, fd); });
      // Named for top -H and perf: "udp-read-1" ... (at most 15 characters).
      pthread_setname_np(readers_.back().native_handle(), fmt::format("udp-read-{}", i + 1).c_str());
    } catch (const std::system_error& e) {
      // The machine gives no more threads: end the tasks already started
      // and say which setting asked for them.
      reading_.fetch_sub(conns_.size() - i);
      (void)Stop();
      return Error::Wrap("failed to listen on UDP: %w",
                         Error::Format("reading task {} of {} (listen.sockets): {}", i + 1,
                                       conns_.size(), e.what()));
    }
  }
  return Ok();
}

int UDPListener::LocalPort() const { return conns_.empty() ? 0 : boundPort(conns_.front()); }

void UDPListener::readLoop(std::stop_token stop, int conn) {
  // One set of receive slots for the life of the task; each datagram is
  // copied out at its exact size.
  std::vector<uint8_t> slots(kBatch * kSlotSize);
  std::vector<sockaddr_storage> addrs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (unsigned i = 0; i < kBatch; i++) {
    iov[i] = {slots.data() + i * kSlotSize, kSlotSize};
  }
  std::vector<PacketWithAddr> batch;
  batch.reserve(kBatch);
  RemoteAddrCache senders;
  pollfd fds[2] = {{conn, POLLIN, 0}, {wake_, POLLIN, 0}};

  while (!stop.stop_requested()) {
    for (unsigned i = 0; i < kBatch; i++) {
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(conn, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing waiting: sleep until a datagram or Stop arrives.
        poll(fds, 2, -1);
      }
      // Other read errors (such as a refused ICMP report) are not the
      // listener's business: read again.
      continue;
    }
    uint64_t refused = 0;
    for (int i = 0; i < n; i++) {
      const auto& h = msgs[i].msg_hdr;
      const auto* from = static_cast<const sockaddr*>(h.msg_name);
      // Senders outside the allowed networks never reach the parser or the
      // correlation state: no copy, no queue slot.
      if (!allowed_.Empty() && !allowed_.Contains(from, h.msg_namelen)) {
        ++refused;
        continue;
      }
      const uint8_t* p = static_cast<const uint8_t*>(h.msg_iov->iov_base);
      PacketWithAddr& pkt = batch.emplace_back();
      pkt.Data.assign(p, p + msgs[i].msg_len);
      pkt.RemoteAddr = h.msg_namelen == 0 ? std::string("unknown:0") : senders.Format(from, h.msg_namelen);
    }
    if (refused > 0) {
      refused_.fetch_add(refused, std::memory_order_relaxed);
      ops::M().udp_packets_refused.Inc(refused);
    }
    if (stop.stop_requested()) break;
    deliver(batch);
  }
  // The last reading task to end closes the queue.
  if (reading_.fetch_sub(1) == 1) packetsWithAddr_->Close();
}

void UDPListener::deliver(std::vector<PacketWithAddr>& batch) {
  // UDP cannot push back on its senders: what finds the queue full costs
  // those datagrams, never the reader's pace.
  const size_t taken = packetsWithAddr_->TrySendSome(batch);
  const uint64_t lost = batch.size() - taken;
  batch.clear();
  if (lost == 0) return;
  ops::M().udp_packets_dropped.Inc(lost);
  const uint64_t before = dropped_.fetch_add(lost, std::memory_order_relaxed);
  // The 1st, 10th, 100th ... drop of the run is warned about, as for the
  // other queues.
  if (common::PassesPowerOfTen(before, lost)) {
    ops::Log().Warning("UDP packet queue full (capacity {}); {} datagrams dropped total",
                       packetsWithAddr_->Capacity(), before + lost);
  }
}

Status UDPListener::Stop() {
  if (stopped_) return Ok();
  stopped_ = true;
  stopChan_.request_stop();
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  for (auto& r : readers_) r.join();
  readers_.clear();
  // The reading tasks closed it; when none started, nobody else will.
  packetsWithAddr_->Close();
  if (wake_ >= 0) {
    close(wake_);
    wake_ = -1;
  }
  int failed = 0;
  for (int fd : conns_) {
    if (close(fd) != 0 && failed == 0) failed = errno;
  }
  conns_.clear();
  if (failed != 0) return Error::Format("close: {}", errnoText(failed));
  return Ok();
}

}  // namespace corvane::input
