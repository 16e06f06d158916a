/*
 * Writes socket addresses as text and remembers recent results. FormatRemoteAddr chooses the
 * layout by family once the length is checked, and the append helpers add the host part to its
 * string. RemoteAddrCache::Format packs the same address fields into a key, hashes it to a single
 * slot, and calls FormatRemoteAddr when that slot holds a different address. Input that yields no
 * key bypasses the slots.
 */
#include "input/remote_addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace corvane::input {
namespace {

void appendIPv4(std::string& out, const uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first on a tie) shortened to "::". Written by hand
// because inet_ntop prints addresses such as ::102:304 as "::1.2.3.4".
void appendIPv6(std::string& out, const uint8_t* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // Strictly greater keeps the first of equal runs: in 2001:db8:0:0:1:0:0:1 the run at group 2
    // beats the one at group 5.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  auto it = std::back_inserter(out);
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment finishes the skip. For 2001:db8::5 the run starts at 2 with
      // length 5, so i becomes 6, then 7, and group 7 gets no colon because "::" already separates
      // it.
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) out += ':';
    fmt::format_to(it, "{:x}", g[i]);
  }
}

}  // namespace

std::string FormatRemoteAddr(const sockaddr* addr, socklen_t len) {
  std::string out;
  if (addr == nullptr) return "unknown:0";
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    appendIPv4(out, reinterpret_cast<const uint8_t*>(&a->sin_addr));
    fmt::format_to(std::back_inserter(out), ":{}", ntohs(a->sin_port));
    return out;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      appendIPv4(out, b + 12);
    } else {
      out += '[';
      appendIPv6(out, b);
      if (a->sin6_scope_id != 0) {
        char name[IF_NAMESIZE];
        out += '%';
        if (if_indextoname(a->sin6_scope_id, name) != nullptr) {
          out += name;
        } else {
          fmt::format_to(std::back_inserter(out), "{}", a->sin6_scope_id);
        }
      }
      out += ']';
    }
    fmt::format_to(std::back_inserter(out), ":{}", ntohs(a->sin6_port));
    return out;
  }
  return "unknown:0";
}

// The reference points into the cache and a later call may overwrite its text, so copy it before
// calling again.
const std::string& RemoteAddrCache::Format(const sockaddr* addr, socklen_t len) {
  // Zeroed because IPv4 fills just 4 of the 16 address bytes, while comparison and hash cover them
  // all.
  Key key{};
  if (addr != nullptr && addr->sa_family == AF_INET &&
      len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(key.addr, &a->sin_addr, 4);
    key.port = a->sin_port;
  } else if (addr != nullptr && addr->sa_family == AF_INET6 &&
             len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    std::memcpy(key.addr, &a->sin6_addr, 16);
    key.scope = a->sin6_scope_id;
    key.port = a->sin6_port;
  } else {
    uncached_ = FormatRemoteAddr(addr, len);
    return uncached_;
  }
  // Being nonzero, the family keeps a real key from matching an unused slot.
  key.family = addr->sa_family;

  static_assert(sizeof(Key) == 3 * sizeof(uint64_t), "the key hashes as three words");
  uint64_t w[3];
  std::memcpy(w, &key, sizeof w);
  uint64_t h = (w[0] ^ (w[1] * 0x9e3779b97f4a7c15ULL) ^ (w[2] * 0xc2b2ae3d27d4eb4fULL));
  // The slot index is the low 10 bits of h, so the shifts fold high bits into them.
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  Slot& slot = slots_[h % kSlots];
  if (slot.key != key) {
    slot.key = key;
    slot.text = FormatRemoteAddr(addr, len);
  }
  return slot.text;
}

}  // namespace corvane::input
