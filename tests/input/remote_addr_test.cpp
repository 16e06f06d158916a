/*
 * Checks how socket addresses become the "host:port" text that identifies a sender, both by direct
 * formatting and through RemoteAddrCache. One shared table of addresses and expected texts drives
 * both tests, so the cache is held to exactly the same results as the plain function. The cache
 * test then adds near-identical addresses and thousands of others, to show that an entry is never
 * mistaken for another and that replaced entries are formatted afresh.
 */
#include "input/remote_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace corvane::input {
namespace {

// The storage is zeroed first, so the bytes that the IPv4 form does not use are the same in every
// address built here. The port is stored in network byte order.
sockaddr_storage v4(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}

// The scope is an interface index. It defaults to 0, which means no zone and gives a text without
// a "%" part.
sockaddr_storage v6(const char* ip, uint16_t port, uint32_t scope = 0) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  return ss;
}

struct Case {
  const char* name;
  sockaddr_storage addr;
  // Passed to the formatter as the address length. It can be shorter than the real structure, as
  // in the case with length 4, where the family is AF_INET but the address is incomplete and the
  // text must be "unknown:0".
  socklen_t len;
  std::string want;
};

// Built once, on the first call, and shared by both tests.
const std::vector<Case>& texts() {
  static const std::vector<Case> cases = {
      {"ipv4", v4("192.0.2.7", 9993), sizeof(sockaddr_in), "192.0.2.7:9993"},
      {"ipv6", v6("2001:db8::5", 1094), sizeof(sockaddr_in6), "[2001:db8::5]:1094"},
      {"ipv6 loopback", v6("::1", 40000), sizeof(sockaddr_in6), "[::1]:40000"},
      {"ipv4-mapped on dual stack", v6("::ffff:127.0.0.1", 5000), sizeof(sockaddr_in6),
       "127.0.0.1:5000"},
      {"ipv4-compatible is plain hex", v6("::102:304", 1), sizeof(sockaddr_in6), "[::102:304]:1"},
      {"single zero group kept", v6("2001:db8:0:1:1:1:1:1", 2), sizeof(sockaddr_in6),
       "[2001:db8:0:1:1:1:1:1]:2"},
      {"longest zero run shortened", v6("2001:0:0:1:0:0:0:1", 3), sizeof(sockaddr_in6),
       "[2001:0:0:1::1]:3"},
      {"first run on a tie", v6("2001:db8:0:0:1:0:0:1", 4), sizeof(sockaddr_in6),
       "[2001:db8::1:0:0:1]:4"},
      {"leading zeros dropped, lower case", v6("2001:0DB8:00AB::0001", 5), sizeof(sockaddr_in6),
       "[2001:db8:ab::1]:5"},
      {"all zero", v6("::", 6), sizeof(sockaddr_in6), "[::]:6"},
      {"zone by interface name", v6("fe80::1", 7, 1), sizeof(sockaddr_in6), "[fe80::1%lo]:7"},
      {"zone without interface", v6("fe80::1", 8, 4000000), sizeof(sockaddr_in6),
       "[fe80::1%4000000]:8"},
      {"truncated length", v4("192.0.2.7", 9993), 4, "unknown:0"},
  };
  return cases;
}

TEST(FormatRemoteAddr, Texts) {
  for (const auto& c : texts()) {
    EXPECT_EQ(FormatRemoteAddr(reinterpret_cast<const sockaddr*>(&c.addr), c.len), c.want)
        << c.name;
  }

  // A family that is neither IPv4 nor IPv6 gives the same fallback text as a null address.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(FormatRemoteAddr(reinterpret_cast<const sockaddr*>(&un), sizeof un), "unknown:0");
  EXPECT_EQ(FormatRemoteAddr(nullptr, 0), "unknown:0");
}

// The cache gives FormatRemoteAddr's text for every address, the first time
// and from memory, also for addresses that differ only in port, zone or
// family, and after a crowd of other senders has passed through its slots.
TEST(RemoteAddrCache, SameTextsAsFormatting) {
  RemoteAddrCache cache;
  auto format = [&](const sockaddr_storage& a, socklen_t len) {
    return cache.Format(reinterpret_cast<const sockaddr*>(&a), len);
  };
  // The first pass meets each address for the first time; the second asks again for addresses the
  // cache has already seen.
  for (int pass = 0; pass < 2; pass++) {
    for (const auto& c : texts()) EXPECT_EQ(format(c.addr, c.len), c.want) << c.name;
  }
  const struct {
    sockaddr_storage addr;
    socklen_t len;
    std::string want;
  } near[] = {
      {v4("192.0.2.7", 9994), sizeof(sockaddr_in), "192.0.2.7:9994"},
      {v6("fe80::1", 7, 0), sizeof(sockaddr_in6), "[fe80::1]:7"},
      {v6("::ffff:192.0.2.7", 9993), sizeof(sockaddr_in6), "192.0.2.7:9993"},
      {v6("::c000:207", 9993), sizeof(sockaddr_in6), "[::c000:207]:9993"},
  };
  for (const auto& n : near) EXPECT_EQ(format(n.addr, n.len), n.want);
  for (int i = 0; i < 5000; i++) {
    const auto a = v4(fmt::format("10.{}.{}.1", i / 256, i % 256).c_str(), static_cast<uint16_t>(i));
    ASSERT_EQ(format(a, sizeof(sockaddr_in)), fmt::format("10.{}.{}.1:{}", i / 256, i % 256, i));
  }
  for (const auto& c : texts()) EXPECT_EQ(format(c.addr, c.len), c.want) << c.name;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(cache.Format(reinterpret_cast<const sockaddr*>(&un), sizeof un), "unknown:0");
}

}  // namespace
}  // namespace corvane::input
