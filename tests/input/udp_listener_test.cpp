#include "input/udp_listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input/receive_helper.h"
#include "ops/metrics.h"
#include "testing/capture_sink.h"
#include "testing/log_capture.h"

namespace corvane::input {
namespace {

// A client socket bound to an ephemeral loopback port.
class Sender {
 public:
  // Failure to create or bind the socket leaves fd_ at -1 instead of failing the test, so that
  // ok() can also serve as a probe for whether the address family works on this host.
  explicit Sender(int family) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss = loopback(0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len()) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Sender() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The bind asked for port 0, so the port the kernel picked has to be read back from the socket.
  // The tests use it to work out the sender address they expect.
  int port() const {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &l);
    return family_ == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  }

  // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, and the
  // calling test goes on.
  void send(int port, const std::string& data) {
    sockaddr_storage ss = loopback(port);
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len()),
              static_cast<ssize_t>(data.size()));
  }

 private:
  sockaddr_storage loopback(int port) const {
    sockaddr_storage ss{};
    if (family_ == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      a->sin6_addr = in6addr_loopback;
    }
    return ss;
  }
  // The kernel is given the size of the family's own structure, not that of the larger
  // sockaddr_storage.
  socklen_t len() const {
    return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }

  int family_;
  int fd_ = -1;
};

// Binding a throwaway socket to ::1 is the probe: it fails where IPv6 is absent or the loopback
// interface has no IPv6 address.
bool ipv6Loopback() { return Sender(AF_INET6).ok(); }

using testing::Eventually;
using testing::Text;

std::optional<PacketWithAddr> receive(PacketQueue& q) { return testing::ReceiveWithin(q); }

TEST(UDPListener, DeliversDatagramsWithSenderAddress) {
  struct Case {
    const char* name;
    const char* host;
    int senderFamily;
    std::string payload;
    const char* addrFormat;  // {} is the sender's port
  };
  const Case cases[] = {
      {"ipv4 literal", "127.0.0.1", AF_INET, std::string("\x3d\x00\x01\x02", 4), "127.0.0.1:{}"},
      {"ipv6 literal", "::1", AF_INET6, "v6 datagram", "[::1]:{}"},
      {"wildcard, ipv4 sender in dotted decimal", "", AF_INET, "dual stack v4", "127.0.0.1:{}"},
      {"wildcard, ipv6 sender", "", AF_INET6, "dual stack v6", "[::1]:{}"},
      {"ipv4 wildcard literal is dual stack", "0.0.0.0", AF_INET6, "any v6", "[::1]:{}"},
      {"ipv4-mapped literal binds ipv4", "::ffff:127.0.0.1", AF_INET, "mapped", "127.0.0.1:{}"},
      {"empty datagram", "127.0.0.1", AF_INET, "", "127.0.0.1:{}"},
      {"largest datagram", "127.0.0.1", AF_INET, std::string(65507, 'x'), "127.0.0.1:{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.senderFamily == AF_INET6 && !ipv6Loopback()) {
      ADD_FAILURE() << "no IPv6 loopback on this host";
      continue;
    }
    UDPListener l(c.host, 0, 1048576);
    ASSERT_TRUE(l.Start()) << c.name;
    ASSERT_NE(l.LocalPort(), 0);

    Sender s(c.senderFamily);
    ASSERT_TRUE(s.ok());
    s.send(l.LocalPort(), c.payload);
    auto got = receive(l.PacketsWithAddr());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Text(got->Data), c.payload);
    EXPECT_EQ(got->Data.size(), c.payload.size());
    EXPECT_EQ(got->RemoteAddr, fmt::format(fmt::runtime(c.addrFormat), s.port()));

    ASSERT_TRUE(l.Stop());
    EXPECT_FALSE(l.PacketsWithAddr().Receive().has_value()) << "queue closed after Stop";
  }
}

// Datagrams from senders outside the allowed networks are dropped before
// anything else sees them, and counted; the allowed ones come through.
TEST(UDPListener, TakesOnlyAllowedSenders) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  const struct {
    const char* name;
    std::vector<std::string> allowed;
    int refusedFamily;  // 0: none refused
    int allowedFamily;
  } cases[] = {
      {"IPv4 loopback only", {"192.0.2.0/24", "127.0.0.0/8"}, AF_INET6, AF_INET},
      {"IPv6 loopback only", {"::1/128"}, AF_INET, AF_INET6},
      {"everyone by default", {}, 0, AF_INET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDPListener l("", 0, 1048576);  // dual stack: IPv4 senders arrive IPv4-mapped
    auto allowed = common::ParseNetworks(c.allowed);
    ASSERT_TRUE(allowed);
    l.SetAllowedSenders(std::move(*allowed));
    ASSERT_TRUE(l.Start());
    // The metric outlives a single listener and may already hold counts from earlier cases, so
    // only its growth is compared. Refused() belongs to the listener and is compared directly.
    const uint64_t metricBefore = ops::M().udp_packets_refused.Value();

    if (c.refusedFamily != 0) {
      Sender stranger(c.refusedFamily);
      ASSERT_TRUE(stranger.ok());
      stranger.send(l.LocalPort(), "from elsewhere");
      stranger.send(l.LocalPort(), "from elsewhere again");
      // Waiting until both refusals are counted means the strangers' datagrams have been dealt
      // with before the welcome one is sent. The empty queue checked further down then shows that
      // neither was let in.
      ASSERT_TRUE(Eventually([&] { return l.Refused() == 2; }));
    }
    Sender friendly(c.allowedFamily);
    ASSERT_TRUE(friendly.ok());
    friendly.send(l.LocalPort(), "welcome");
    auto got = receive(l.PacketsWithAddr());
    ASSERT_TRUE(got);
    EXPECT_EQ(Text(got->Data), "welcome");
    EXPECT_EQ(l.PacketsWithAddr().Size(), 0u);
    const uint64_t refused = c.refusedFamily != 0 ? 2 : 0;
    EXPECT_EQ(l.Refused(), refused);
    EXPECT_EQ(ops::M().udp_packets_refused.Value() - metricBefore, refused);
    ASSERT_TRUE(l.Stop());
  }
}

TEST(UDPListener, DropsWhenQueueFullAndDeliversAfterRoom) {
  // The last argument bounds the queue at 100 packets.
  UDPListener l("127.0.0.1", 0, 1048576, 100);
  ASSERT_TRUE(l.Start());
  Sender s(AF_INET);
  for (int i = 0; i < 100; i++) s.send(l.LocalPort(), fmt::format("p{}", i));
  s.send(l.LocalPort(), "dropped");

  // The reader never waits for the consumer: once 100 are queued, the
  // 101st datagram is dropped.
  ASSERT_TRUE(Eventually([&] { return l.Dropped() == 1; }));
  EXPECT_EQ(l.PacketsWithAddr().Size(), 100u);

  auto first = receive(l.PacketsWithAddr());
  ASSERT_TRUE(first);
  EXPECT_EQ(Text(first->Data), "p0");
  // Taking p0 has freed one place, which this datagram fills. The queue then holds p1 to p99
  // followed by "after", so rest[0] is p1 and rest[99] is "after".
  s.send(l.LocalPort(), "after");

  std::vector<std::string> rest;
  for (int i = 0; i < 100; i++) {
    auto p = receive(l.PacketsWithAddr());
    ASSERT_TRUE(p);
    rest.push_back(Text(p->Data));
  }
  for (int i = 1; i < 100; i++) EXPECT_EQ(rest[i - 1], fmt::format("p{}", i));
  EXPECT_EQ(rest[99], "after");
  EXPECT_EQ(l.Dropped(), 1u);
  ASSERT_TRUE(l.Stop());
}

// A consumer that stalls loses nothing up to the queue's bound; beyond it
// datagrams are dropped, counted in the metric and warned about at the 1st,
// 10th, 100th ... drop, and what was kept comes out whole and in order.
TEST(UDPListener, StalledConsumerKeepsUpToTheBoundThenDropsAndCounts) {
  constexpr int kBound = 3000;
  corvane::testing::LogCapture log(ops::Level::Warning);  // outlives the listener's readers
  corvane::testing::CaptureSink* sink = &log.Sink();
  UDPListener l("127.0.0.1", 0, 4 << 20, kBound);
  ASSERT_TRUE(l.Start());
  Sender s(AF_INET);
  const uint64_t metricBefore = ops::M().udp_packets_dropped.Value();

  // Far more than the old hand-off of 100 while nobody takes any; sent in
  // steps so that the socket's own buffer never overflows.
  for (int i = 0; i < kBound; i++) {
    s.send(l.LocalPort(), fmt::format("kept {}", i));
    if (i % 500 == 499) {
      ASSERT_TRUE(Eventually([&] { return l.PacketsWithAddr().Size() == size_t(i + 1); }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return l.PacketsWithAddr().Size() == size_t(kBound); }));
  EXPECT_EQ(l.Dropped(), 0u);

  for (int i = 1; i <= 25; i++) {
    s.send(l.LocalPort(), "over the bound");
    ASSERT_TRUE(Eventually([&] { return l.Dropped() == uint64_t(i); }));
  }
  EXPECT_EQ(ops::M().udp_packets_dropped.Value() - metricBefore, 25u);
  EXPECT_EQ(sink->Count("UDP packet queue full"), 2) << sink->Text();
  EXPECT_TRUE(sink->Contains(
      fmt::format("UDP packet queue full (capacity {}); 1 datagrams dropped total", kBound)));
  EXPECT_TRUE(sink->Contains(
      fmt::format("UDP packet queue full (capacity {}); 10 datagrams dropped total", kBound)));

  for (int i = 0; i < kBound; i++) {
    auto p = receive(l.PacketsWithAddr());
    ASSERT_TRUE(p);
    ASSERT_EQ(Text(p->Data), fmt::format("kept {}", i));
  }
  s.send(l.LocalPort(), "after the stall");
  auto after = receive(l.PacketsWithAddr());
  ASSERT_TRUE(after);
  EXPECT_EQ(Text(after->Data), "after the stall");
  ASSERT_TRUE(l.Stop());
}

// Capabilities are per thread on Linux: a thread without CAP_NET_ADMIN
// cannot raise its buffer past net.core.rmem_max, as an unprivileged
// collector cannot.
bool dropNetAdmin() {
  // A pid of 0 means the calling thread. Version 3 of the interface spreads the capability bits
  // over two 32-bit words, which is why data has two elements.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  // Only the effective bit is cleared, and that is the one the kernel checks. CAP_NET_ADMIN is 12,
  // so this is bit 12 of the first word.
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  return syscall(SYS_capset, &hdr, data) == 0;
}

TEST(UDPListener, WarnsWhenTheKernelGrantsLessBufferThanAsked) {
  std::ifstream f("/proc/sys/net/core/rmem_max");
  long rmemMax = 0;
  ASSERT_TRUE(f >> rmemMax);
  struct Case {
    const char* name;
    long asked;
    bool warned;
  };
  const Case cases[] = {
      {"within rmem_max", rmemMax / 2, false},
      {"beyond rmem_max", rmemMax * 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::LogCapture log(ops::Level::Warning);
    corvane::testing::CaptureSink* sink = &log.Sink();
    std::thread([&] {
      ASSERT_TRUE(dropNetAdmin());
      UDPListener l("127.0.0.1", 0, static_cast<int>(c.asked), 0);
      ASSERT_TRUE(l.Start());
      if (c.warned) {
        EXPECT_EQ(l.ReceiveBuffer(), rmemMax);
        EXPECT_TRUE(sink->Contains(fmt::format(
            "UDP receive buffer is {} bytes, less than the {} asked for: the kernel limits it "
            "to net.core.rmem_max (raise it, for example with sysctl -w net.core.rmem_max={})",
            rmemMax, c.asked, c.asked)))
            << sink->Text();
      } else {
        EXPECT_EQ(l.ReceiveBuffer(), c.asked);
        EXPECT_EQ(sink->Text(), "");
      }
      ASSERT_TRUE(l.Stop());
    }).join();
  }
}

// Several sockets share one port among themselves only: a port someone else
// holds, with one socket or several, is refused exactly as with one socket,
// never silently split with the holder.
TEST(UDPListener, StartFailsOnBusyPort) {
  // Sockets that all set SO_REUSEPORT can bind the same port together, so with several sockets on
  // both sides the kernel alone might not refuse the second listener.
  const struct {
    const char* name;
    size_t holderSockets, sockets;
  } cases[] = {
      {"one socket each", 1, 1},
      {"several sockets against one", 1, 4},
      {"several sockets against several", 3, 4},
      {"one socket against several", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDPListener first("127.0.0.1", 0, 0);
    first.SetSockets(c.holderSockets);
    ASSERT_TRUE(first.Start());
    const int port = first.LocalPort();

    UDPListener second("127.0.0.1", port, 0);
    second.SetSockets(c.sockets);
    Status s = second.Start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), fmt::format("failed to listen on UDP: listen udp 127.0.0.1:{}: "
                                            "bind: Address already in use",
                                            port));
    // Stop succeeds even though Start failed, and the queue is closed, so a consumer does not wait
    // on a listener that never ran.
    ASSERT_TRUE(second.Stop());
    EXPECT_FALSE(second.PacketsWithAddr().Receive().has_value());

    // The holder still gets everything.
    Sender s1(AF_INET);
    s1.send(port, "still mine");
    auto got = receive(first.PacketsWithAddr());
    ASSERT_TRUE(got);
    EXPECT_EQ(Text(got->Data), "still mine");
    ASSERT_TRUE(first.Stop());
  }
}

// Through several sockets every datagram arrives once, with its sender's
// address, and each sender's datagrams in the order they were sent, however
// the kernel spreads the senders over the sockets.
TEST(UDPListener, SeveralSocketsKeepEachSendersOrder) {
  // 24 senders with 200 datagrams each make 4800 per host. The payload is just the sender's
  // running number, which is enough to detect a loss, a duplicate or a swap.
  constexpr int kSenders = 24, kEach = 200;
  for (const char* host : {"127.0.0.1", ""}) {
    SCOPED_TRACE(host);
    UDPListener l(host, 0, 4 << 20);
    l.SetSockets(4);
    ASSERT_TRUE(l.Start());
    std::vector<std::unique_ptr<Sender>> senders;
    // The listener reports senders as text, so that text is the key. It also fits the wildcard
    // host, where IPv4 senders are still written in dotted decimal.
    std::map<std::string, int> index;  // sender address -> sender
    for (int i = 0; i < kSenders; i++) {
      senders.push_back(std::make_unique<Sender>(AF_INET));
      ASSERT_TRUE(senders.back()->ok());
      index[fmt::format("127.0.0.1:{}", senders.back()->port())] = i;
    }
    // Interleaved, in rounds small enough for the socket buffers.
    std::vector<int> next(kSenders, 0);
    int taken = 0;
    for (int k = 0; k < kEach; k++) {
      for (auto& s : senders) s->send(l.LocalPort(), fmt::format("{}", k));
      // The queue is drained after every 20 rounds, which is 480 datagrams, and after the last
      // round even if kEach is not a multiple of 20.
      if (k % 20 != 19 && k != kEach - 1) continue;
      // Counts over the whole run: at k = 19 it takes packets until 480 have come, at k = 39 until
      // 960.
      for (; taken < (k + 1) * kSenders; taken++) {
        auto p = receive(l.PacketsWithAddr());
        ASSERT_TRUE(p) << "after " << taken;
        auto it = index.find(p->RemoteAddr);
        ASSERT_NE(it, index.end()) << p->RemoteAddr;
        // Order is checked per sender only. Packets of different senders may interleave in any
        // way, since different sockets may have received them.
        ASSERT_EQ(Text(p->Data), fmt::format("{}", next[it->second])) << p->RemoteAddr;
        next[it->second]++;
      }
    }
    for (int n : next) EXPECT_EQ(n, kEach);
    EXPECT_EQ(l.Dropped(), 0u);
    ASSERT_TRUE(l.Stop());
    EXPECT_FALSE(l.PacketsWithAddr().Receive().has_value()) << "queue closed after Stop";
  }
}

// Every way the bind can fail names the address as it was bound (an
// IPv4-mapped literal as IPv4, a numeric zone by its interface), a host that
// is no address to bind is quoted as written, and the queue is left closed.
TEST(UDPListener, StartFailsWithTheAddressAndTheReason) {
  UDPListener held("127.0.0.1", 0, 0);
  ASSERT_TRUE(held.Start());
  const int busy = held.LocalPort();
  const std::string loIndex = std::to_string(if_nametoindex("lo"));
  const struct {
    const char* name;
    std::string host;
    int port;
    std::string want;  // {} is the busy port
  } cases[] = {
      {"negative port", "127.0.0.1", -1, "listen udp: invalid port -1"},
      {"port above 65535", "::1", 65536, "listen udp: invalid port 65536"},
      {"ipv4-mapped on a busy ipv4 port", "::ffff:127.0.0.1", busy,
       "listen udp 127.0.0.1:{}: bind: Address already in use"},
      {"address of no local interface", "192.0.2.1", 0,
       "listen udp 192.0.2.1:0: bind: Cannot assign requested address"},
      {"zoned, interface by name", "fe80::1%lo", 0,
       "listen udp [fe80::1%lo]:0: bind: Cannot assign requested address"},
      {"zoned, interface by number", "fe80::1%" + loIndex, 0,
       "listen udp [fe80::1%lo]:0: bind: Cannot assign requested address"},
      // Never the wildcard in place of an address that was asked for.
      {"zone of no interface", "fe80::1%nosuchif", 0,
       "listen udp [fe80::1%nosuchif]:0: no network interface \"nosuchif\" for its zone"},
      {"empty zone", "fe80::1%", 0,
       "listen udp [fe80::1%]:0: no network interface \"\" for its zone"},
      {"host name", "localhost", 0,
       "listen udp: \"localhost\" is not an IPv4 or IPv6 address (empty: every address)"},
      {"blank after the address", "127.0.0.1 ", 0,
       "listen udp: \"127.0.0.1 \" is not an IPv4 or IPv6 address (empty: every address)"},
      {"zone on an address that is not link-local", "::1%lo", 0,
       "listen udp: \"::1%lo\" has a zone, which only a link-local IPv6 address (such as "
       "fe80::1%eth0) can have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDPListener l(c.host, c.port, 0);
    Status s = l.Start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "failed to listen on UDP: " + fmt::format(fmt::runtime(c.want), busy));
    EXPECT_EQ(l.LocalPort(), 0);
    ASSERT_TRUE(l.Stop());
    EXPECT_FALSE(l.PacketsWithAddr().Receive().has_value());
  }
  ASSERT_TRUE(held.Stop());
}

TEST(UDPListener, StopEndsIdleReaderAndClosesQueue) {
  for (size_t sockets : {1, 3}) {
    SCOPED_TRACE(sockets);
    UDPListener l("", 0, 1048576);
    l.SetSockets(sockets);
    ASSERT_TRUE(l.Start());
    std::optional<PacketWithAddr> got;
    // The consumer may already be blocked in Receive when Stop runs, or may call it only
    // afterwards; it has to come back empty either way. The result is read only after join, so the
    // two threads never touch it at once.
    std::thread consumer([&] { got = l.PacketsWithAddr().Receive(); });
    ASSERT_TRUE(l.Stop());
    consumer.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(l.Stop()) << "a second Stop does nothing";
  }
}

}  // namespace
}  // namespace corvane::input
