/*
 * Keeps IP networks as address and mask pairs in host byte order and tests socket addresses
 * against them. Add clears the host bits before storing, and contains4 and contains6 rely on that,
 * because they mask only the candidate before comparing. Contains chooses the IPv4 or IPv6 list by
 * address family and length. ParseNetworks gives up at the first bad block, so a caller gets the
 * whole set or an error.
 */
#include "common/networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace corvane::common {

namespace {

// Puts p[0] in the top byte whatever the machine's byte order, so prefix bits count from the top
// as mask64 needs.
uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The upper `bits` of a 64-bit word set.
uint64_t mask64(int bits) {
  // Add passes bits and bits - 64, so out-of-range counts are normal: /48 gives 48 and -16, hence
  // an empty low mask. Shifting a 64-bit word by 64 would be undefined.
  if (bits <= 0) return 0;
  if (bits >= 64) return ~uint64_t{0};
  return ~uint64_t{0} << (64 - bits);
}

}  // namespace

Status NetworkSet::Add(std::string_view cidr) {
  const std::string text(cidr);
  const auto slash = cidr.find('/');
  const std::string addr(cidr.substr(0, slash));
  const bool v6 = addr.find(':') != std::string::npos;
  const int maxBits = v6 ? 128 : 32;
  int bits = maxBits;
  if (slash != std::string_view::npos) {
    std::string_view len = cidr.substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (len.empty() || ec != std::errc() || end != len.data() + len.size() || bits < 0 ||
        bits > maxBits) {
      return Error::Format("\"{}\" has no prefix length of 0 to {} after the \"/\"", text, maxBits);
    }
  }
  if (v6) {
    in6_addr a{};
    if (inet_pton(AF_INET6, addr.c_str(), &a) != 1) {
      return Error::Format("\"{}\" is not an IPv6 network (such as 2001:db8::/32)", text);
    }
    Net6 n{load64(a.s6_addr), load64(a.s6_addr + 8), mask64(bits), mask64(bits - 64)};
    n.hi &= n.maskHi;
    n.lo &= n.maskLo;
    v6_.push_back(n);
    return Ok();
  }
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
    return Error::Format("\"{}\" is not an IPv4 or IPv6 network (such as 192.0.2.0/24)", text);
  }
  // /24 gives 0xffffff00; /0 is handled apart because a shift by 32 is undefined.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  v4_.push_back({ntohl(a.s_addr) & mask, mask});
  return Ok();
}

bool NetworkSet::contains4(uint32_t a) const {
  for (const auto& n : v4_) {
    if ((a & n.mask) == n.net) return true;
  }
  return false;
}

bool NetworkSet::contains6(uint64_t hi, uint64_t lo) const {
  for (const auto& n : v6_) {
    if ((hi & n.maskHi) == n.hi && (lo & n.maskLo) == n.lo) return true;
  }
  return false;
}

bool NetworkSet::Contains(const sockaddr* sa, socklen_t len) const {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return contains4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      // The last four bytes of a mapped address hold the IPv4 address in network order.
      uint32_t v4;
      std::memcpy(&v4, a.s6_addr + 12, 4);
      return contains4(ntohl(v4));
    }
    return contains6(load64(a.s6_addr), load64(a.s6_addr + 8));
  }
  return false;
}

Result<NetworkSet> ParseNetworks(const std::vector<std::string>& cidrs) {
  NetworkSet set;
  for (const auto& c : cidrs) {
    if (Status s = set.Add(c); !s) return s.error();
  }
  return set;
}

}  // namespace corvane::common
