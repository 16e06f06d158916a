/*
 * Parses CIDR blocks into masked networks, matches socket addresses against them, and judges
 * whether a text can serve as a listen address or a dial host. Add stores each network already
 * masked, so a lookup is one AND and one comparison per block. Contains picks the address family
 * and unwraps IPv4-mapped addresses before it searches. CheckListenAddress and CheckDialHost keep
 * no state; both rest on classify, and the latter adds host name rules. Failures come back as a
 * Status whose text quotes the input.
 */
#include "common/networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cctype>
#include <cstring>
#include <string>

namespace corvane::common {

namespace {

// Big-endian load: p[0] lands in the top byte, so the upper bits that mask64 sets are the first
// bits of the address. Reads exactly 8 bytes.
uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The upper `bits` of a 64-bit word set.
uint64_t mask64(int bits) {
  // Add passes `bits - 64`, which is negative for short prefixes: a /32 asks for 32 and -32 and
  // gets 0xffffffff00000000 and 0. Both guards also keep the shift below 64, beyond which it is
  // undefined.
  if (bits <= 0) return 0;
  if (bits >= 64) return ~uint64_t{0};
  return ~uint64_t{0} << (64 - bits);
}

}  // namespace

// Without a "/" the full width stays and the block is one host. Nothing is stored unless the whole
// text parses.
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
    // The number must reach the end of the text, so "24x" fails, as does an empty or overflowing
    // length.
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
    // contains6 compares a masked address with the stored value, so a host bit left in here would
    // keep the block from ever matching.
    n.hi &= n.maskHi;
    n.lo &= n.maskLo;
    v6_.push_back(n);
    return Ok();
  }
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
    return Error::Format("\"{}\" is not an IPv4 or IPv6 network (such as 192.0.2.0/24)", text);
  }
  // A shift by 32 is undefined for a 32-bit value, hence /0 on its own. A /24 shifts by 8 and
  // gives 0xffffff00.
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
  // The length is tested before the cast, so a truncated address is not read past its end; it
  // falls through to false.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return contains4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // Mapped addresses are matched against the IPv4 blocks alone, so "::/0" does not cover an IPv4
    // sender.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      uint32_t v4;
      std::memcpy(&v4, a.s6_addr + 12, 4);
      return contains4(ntohl(v4));
    }
    return contains6(load64(a.s6_addr), load64(a.s6_addr + 8));
  }
  return false;
}

namespace {

enum class Literal { None, V4, V6, ZoneMisplaced };

// What kind of IP literal `text` is. inet_pton takes IPv4 in strict dotted
// decimal only (no "10.1", no leading zeros, no blanks) and IPv6 without a
// zone; the zone is split off here.
Literal classify(std::string_view text) {
  // c_str() would end the text at an embedded NUL and accept what precedes it.
  if (text.empty() || text.find('\0') != std::string_view::npos) return Literal::None;
  const std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return Literal::V4;
  const size_t pct = s.find('%');
  const std::string addr = s.substr(0, pct);
  in6_addr a6{};
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    // "fe80::1%eth0" is V6, while "2001:db8::1%eth0" is ZoneMisplaced, which gets an error text of
    // its own.
    if (pct == std::string::npos || IN6_IS_ADDR_LINKLOCAL(&a6) || IN6_IS_ADDR_MC_LINKLOCAL(&a6)) {
      return Literal::V6;
    }
    return Literal::ZoneMisplaced;
  }
  if (pct != std::string::npos && inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    return Literal::ZoneMisplaced;
  }
  return Literal::None;
}

Error zoneMisplaced(std::string_view text) {
  return Error::Format(
      "{:?} has a zone, which only a link-local IPv6 address (such as fe80::1%eth0) can have", text);
}

// A label the resolver would read as a number: decimal, or hexadecimal
// after "0x" (octal is decimal digits too).
bool numericLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  if (label.empty()) return false;
  for (char c : label) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Host name syntax as resolvers accept it: dot-separated labels of 1 to 63
// letters, digits, "-" and "_", not beginning or ending with "-", 253
// characters at most, one final dot allowed. `numeric` tells whether every
// label reads as a number.
bool hostNameSyntax(std::string_view host, bool& numeric) {
  // The final dot goes first, so the 253 characters are counted without it.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  numeric = false;
  if (host.empty() || host.size() > 253) return false;
  numeric = true;
  bool ok = true;
  // The loop runs on after `ok` turns false, because `numeric` depends on every label.
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    numeric = numeric && numericLabel(label);
    ok = ok && !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-';
    for (char c : label) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ok;
}

}  // namespace

Status CheckListenAddress(std::string_view text) {
  if (text.empty()) return Ok();
  switch (classify(text)) {
    case Literal::V4:
    case Literal::V6:
      return Ok();
    case Literal::ZoneMisplaced:
      return zoneMisplaced(text);
    case Literal::None:
      break;
  }
  return Error::Format("{:?} is not an IPv4 or IPv6 address (empty: every address)", text);
}

Status CheckDialHost(std::string_view host) {
  if (host.empty()) return Ok();
  if (host.front() == '[' && host.back() == ']' && host.size() >= 2) {
    switch (classify(host.substr(1, host.size() - 2))) {
      case Literal::V4:
      case Literal::V6:
        return Ok();
      case Literal::ZoneMisplaced:
        return Error::Format("host {}", zoneMisplaced(host).Text());
      case Literal::None:
        return Error::Format("host {:?} is not an IPv6 address", host);
    }
  }
  // An IPv6 literal without brackets is refused further down: hostNameSyntax allows no ":".
  if (classify(host) == Literal::V4) return Ok();
  bool numeric = false;
  const bool name = hostNameSyntax(host, numeric);
  // Must come before the test of `name`: "10.1" is also valid host name syntax and would pass
  // there.
  if (numeric) {
    return Error::Format("host {:?} is not an IPv4 address in dotted decimal (such as 192.0.2.1)",
                         host);
  }
  if (name) return Ok();
  return Error::Format("host {:?} is neither a host name nor an IP address", host);
}

Result<NetworkSet> ParseNetworks(const std::vector<std::string>& cidrs) {
  NetworkSet set;
  for (const auto& c : cidrs) {
    // Stops at the first bad block; the networks gathered so far are dropped with the set.
    if (Status s = set.Add(c); !s) return s.error();
  }
  return set;
}

}  // namespace corvane::common
